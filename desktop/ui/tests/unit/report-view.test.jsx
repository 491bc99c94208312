import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import Papa from 'papaparse';
import { buildResultsCsv, truthSessionRows } from '../fixtures/results-csv.mjs';

const backend = { rows: [], duration: null, calls: [], listeners: new Map(), image: null, fail: {} };

vi.mock('../../src/platform/adapter.js', async () => {
  const { adapterDouble } = await import('./adapter-double.js');
  return adapterDouble(
    backend,
    {
      get_session_path: () => '/data/session_1.csv',
      get_csv_data: () => backend.rows,
      get_session_duration: () => backend.duration,
      get_face_image_path: () => {
        if (!backend.image) throw 'Snapshot not found';
        return backend.image;
      },
    },
    {
      windowLabel: () => 'report',
      listen: async (event, cb) => {
        backend.listeners.set(event, cb);
        return () => backend.listeners.delete(event);
      },
      checkUpdate: async () => null,
      installUpdate: async () => null,
    },
  );
});

const { default: Report } = await import('../../src/views/Report.jsx');

function textRows(rows) {
  return Papa.parse(buildResultsCsv(rows), { header: true, skipEmptyLines: true }).data;
}

/** Rows of a file written without the "Detection Index" column. */
function withoutTracks(rows) {
  return rows.map(({ 'Detection Index': _, ...rest }) => rest);
}

function face(id, frames, valid = () => true, extra = () => ({})) {
  return Array.from({ length: frames }, (_, f) => ({ 'Frame Index': f, 'Face ID Current': id, 'Face Detection Valid': valid(f) ? 1 : 0, ...extra(f) }));
}

beforeEach(() => {
  Object.assign(backend, { rows: [], duration: null, calls: [], listeners: new Map(), image: null, fail: {} });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('session report view', () => {
  it('loads the session, selects the most frequent id and shows the statistics', async () => {
    // A file without detection indexes: the faces without an identity (0) cannot be told apart and stay one subject.
    backend.rows = withoutTracks(
      textRows([
        ...face(
          0,
          128,
          (f) => f % 4 === 0,
          (f) => ({ 'Head Orientation Valid': 1, 'Head Orientation Yaw': f === 0 ? 35.1 : 35 }),
        ),
        ...face(2, 40),
      ]),
    );
    backend.image = '/data/session_1_face_0.jpg';
    render(<Report />);
    expect(screen.getByText('ANALYZING_SESSION_DATA...')).toBeTruthy();
    await screen.findByText('Session Report');
    const select = screen.getByTestId('subject-select');
    expect([...select.options].map((o) => o.textContent)).toEqual(['Subject ID: 0 (Primary)', 'Subject ID: 2']);
    expect(select.value).toBe('0');
    expect(screen.getByTestId('low-reliability').textContent).toContain('Tracking loss detected for 75.0% of duration.');
    expect(within(screen.getByTestId('pose-yaw')).getByText('1')).toBeTruthy();
    expect(screen.getByText('Threshold: ±35°')).toBeTruthy();
    expect(screen.getByTestId('no-gaze').textContent).toBe('NO GAZE DATA');
    await waitFor(() => expect(screen.getByAltText('Identity').getAttribute('src')).toMatch(/^\/asset\?path=%2Fdata%2Fsession_1_face_0\.jpg&t=\d+$/));
    expect(backend.calls).toContainEqual(['get_face_image_path', { faceId: 0, sessionPath: '/data/session_1.csv' }]);

    fireEvent.change(select, { target: { value: '2' } });
    expect(screen.queryByTestId('low-reliability')).toBeNull();
    expect(screen.getByText('Identity Reference')).toBeTruthy();
  });

  it('"session-refresh" reloads the rows and keeps the selected subject while it is one', async () => {
    backend.rows = textRows([...face(1, 50), ...face(5, 40)]);
    render(<Report />);
    await screen.findByText('Session Report');
    fireEvent.change(screen.getByTestId('subject-select'), { target: { value: '5' } });
    backend.rows = textRows([...face(1, 80), ...face(5, 60), ...face(9, 31)]);
    await act(async () => backend.listeners.get('session-refresh')({ event: 'session-refresh', payload: null }));
    await waitFor(() => expect(screen.getByTestId('subject-select').options).toHaveLength(3));
    expect(screen.getByTestId('subject-select').value).toBe('5');
    expect(backend.calls.filter(([c]) => c === 'get_csv_data')).toHaveLength(2);
  });

  it('print lays the report out for the page, sets the document title for the PDF and restores both after printing', async () => {
    backend.rows = textRows(face(3, 40));
    document.title = 'OMBRIX Session Report';
    let printedAs = null;
    vi.spyOn(window, 'print').mockImplementation(() => {
      printedAs = [document.title, document.documentElement.classList.contains('printing')];
    });
    render(<Report />);
    fireEvent.click(await screen.findByText('Print / Export PDF'));
    await waitFor(() => expect(printedAs).toEqual(['visualiser-session-report', true]));
    act(() => window.dispatchEvent(new Event('afterprint')));
    expect(document.title).toBe('OMBRIX Session Report');
    expect(document.documentElement.classList.contains('printing')).toBe(false);
  });

  it('shows faces without an identity as subjects of their own, says why, and distributes valid frames only', async () => {
    backend.rows = textRows(truthSessionRows());
    render(<Report />);
    await screen.findByText('Session Report');
    const select = screen.getByTestId('subject-select');
    expect([...select.options].map((o) => o.textContent)).toEqual(['Subject ID: 1', 'Unidentified face 1 (track -2)', 'Unidentified face 2 (track -3)']);
    expect(select.value).toBe('1');
    expect(screen.queryByTestId('identity-note')).toBeNull();
    // 240 measured frames of identity 1: Happy in 120, Angry and Neutral in 60 each.
    const shares = [...screen.getByTestId('emotional-distribution').querySelectorAll('[data-emotion]')].map((e) => [
      e.dataset.emotion,
      e.querySelector('[data-role=share]').textContent,
    ]);
    expect(shares).toEqual([
      ['happy', '50.0%'],
      ['angry', '25.0%'],
      ['neutral', '25.0%'],
    ]);
    expect(screen.getByTestId('distribution-caption').textContent).toContain('Shares of the 240 frames with a valid emotion reading');

    fireEvent.change(select, { target: { value: '-3' } });
    expect(screen.getByTestId('identity-note').textContent).toContain('never passed it in its 80 checked frames (blurry in 50 %, too dark in 50 %)');
    expect(within(screen.getByTestId('emotional-distribution')).getByText('100.0%')).toBeTruthy();
  }, 20000);

  it('a load error is logged and the listener is removed on unmount', async () => {
    backend.fail.get_session_path = 'No active session found';
    const { unmount } = render(<Report />);
    await screen.findByText('Session Report');
    expect(console.error).toHaveBeenCalledWith('Report Load Error:', 'No active session found');
    await waitFor(() => expect(backend.listeners.has('session-refresh')).toBe(true));
    unmount();
    expect(backend.listeners.has('session-refresh')).toBe(false);
  });
});
