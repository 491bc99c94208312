import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { buildResultsCsv, sessionRows, truthSessionRows } from '../fixtures/results-csv.mjs';
import { mapPointAt, parseResultsCsv } from '../../src/lib/results.js';

const CSV = buildResultsCsv(sessionRows());
const backend = { answers: {}, calls: [] };

vi.mock('../../src/platform/adapter.js', () => ({
  clearSessionStorage: () => sessionStorage.clear(),
  fileUrl: (p) => `/asset?path=${encodeURIComponent(p)}`,
  withQuery: (u, k, v) => `${u}&${k}=${v}`,
  invoke: vi.fn(async (cmd, args) => {
    backend.calls.push([cmd, args]);
    const a = backend.answers[cmd];
    if (typeof a === 'function') return a(args);
    if (a instanceof Error) throw a.message;
    return a ?? null;
  }),
}));
const probe = { meta: null };
vi.mock('../../src/lib/media.js', () => ({
  probeVideo: async () => probe.meta ?? { duration: 4, width: 640, height: 480 },
}));

const { default: Analysis } = await import('../../src/views/Analysis.jsx');

const called = (cmd) => backend.calls.filter(([c]) => c === cmd);

beforeEach(() => {
  probe.meta = null;
  backend.calls = [];
  backend.answers = {
    initialize_sdk: 'SDK Initialized on Main Thread',
    prepare_analysis: '/data/analysis_clip.csv',
    extract_frame_timestamps: Array.from({ length: 120 }, (_, i) => i / 30),
    read_text_file: CSV,
    get_face_image_path: new Error('Snapshot not found'),
    extract_face_thumbnail: new Error('FFmpeg sidecar not found: x'),
  };
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('analysis workspace', () => {
  it('analyses a video and shows the subject statistics read back from the results file', async () => {
    backend.answers.select_analysis_file = '/videos/clip.mp4';
    render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    await screen.findByText('Subject ID: 1', {}, { timeout: 4000 });
    expect(screen.getByTestId('file-name').textContent).toBe('clip.mp4');
    expect(screen.getByTestId('metric-frames').querySelector('[data-role=value]').textContent).toBe('120');
    expect(screen.getByTestId('metric-face-validity').querySelector('[data-role=value]').textContent).toBe('91.7%');
    expect(screen.getByText('Filtering all metrics and overlays for subject 1')).toBeTruthy();
    expect(called('initialize_sdk')).toHaveLength(1);
    expect(called('run_video_analysis')[0][1]).toEqual({ videoPath: '/videos/clip.mp4' });
    expect(called('prepare_analysis')[0][1]).toEqual({ fps: 30, outputName: 'analysis_clip', customDir: null });
    expect(called('delete_file')).toHaveLength(0);
    // no snapshot and no thumbnail: the placeholder stays
    expect(screen.getByText('Identity Ref')).toBeTruthy();
    await waitFor(() => expect(sessionStorage.getItem('ombrix_raw_csv_path')).toBe('/data/analysis_clip.csv'), { timeout: 3000 });
    expect(sessionStorage.getItem('ombrix_filename')).toBe('clip.mp4');
    expect(sessionStorage.getItem('ombrix_native_video_width')).toBe('640');
    expect(sessionStorage.getItem('ombrix_analyzed_at_reduced_fps')).toBe('0');
    expect(sessionStorage.getItem('ombrix_selected_subject_id')).toBe('1');
    expect(JSON.parse(sessionStorage.getItem('ombrix_stats')).frameCount).toBe(120);
  });

  it('writes nothing to session storage once the page is leaving (log out, factory reset)', async () => {
    const { markPageLeaving } = await import('../../src/lib/storage.js');
    backend.answers.select_analysis_file = '/videos/clip.mp4';
    render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    await screen.findByText('Subject ID: 1', {}, { timeout: 4000 });
    // Log out clears the storage while the delayed write is still pending.
    markPageLeaving();
    sessionStorage.clear();
    await new Promise((r) => setTimeout(r, 1800));
    expect(sessionStorage.getItem('ombrix_stats')).toBeNull();
    expect(sessionStorage.getItem('ombrix_raw_csv_path')).toBeNull();
  });

  it.each([
    ['finishes', (done) => done.resolve(null)],
    ['fails', (done) => done.reject('SDK Error: 3')],
  ])('ignores an analysis that %s after the view is gone', async (_, settle) => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const done = {};
    backend.answers.select_analysis_file = '/videos/clip.mp4';
    backend.answers.run_video_analysis = () => new Promise((resolve, reject) => Object.assign(done, { resolve, reject }));
    const view = render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    await waitFor(() => expect(called('run_video_analysis')).toHaveLength(1));
    view.unmount();
    expect(called('abort_sdk_processing')).toHaveLength(1);
    await act(async () => {
      settle(done);
      await new Promise((r) => setTimeout(r, 2200));
    });
    expect(alert).not.toHaveBeenCalled();
    expect(sessionStorage.length).toBe(0);
  });

  it('reports a failed analysis and returns to idle', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    backend.answers.select_analysis_file = '/videos/clip.mp4';
    backend.answers.run_video_analysis = new Error('SDK Error: 3');
    render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Analysis failed: SDK Error: 3'));
    await waitFor(() => expect(screen.queryByTestId('processing-overlay')).toBeNull());
    expect(console.error).toHaveBeenCalledWith('SDK Error:', 'SDK Error: 3');
    expect(screen.getByText('Single File')).toBeTruthy();
  });

  it('opens a results CSV without a video as a data stream', async () => {
    backend.answers.select_analysis_file = '/data/old.CSV';
    render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    await screen.findByText('Data Stream Visualizer');
    expect(called('read_text_file')[0][1]).toEqual({ path: '/data/old.CSV' });
    expect(called('run_video_analysis')).toHaveLength(0);
    expect(screen.queryByText('Export CSV', { selector: 'header button' })).toBeNull();
    expect(screen.getByText('0.0s / 4.0s')).toBeTruthy();
  });

  it('restores from session storage by reading the results file again', async () => {
    sessionStorage.setItem(
      'ombrix_stats',
      JSON.stringify({
        frameCount: 120,
        duration: 4,
        fps: 29.75,
        positiveTransitions: 0,
        negativeTransitions: 0,
        faceValidity: 90,
        gazeValidity: 75,
        reliability: 90,
        emotionAverages: {},
      }),
    );
    sessionStorage.setItem('ombrix_chart_data', '[]');
    sessionStorage.setItem('ombrix_filename', 'clip.mp4');
    sessionStorage.setItem('ombrix_raw_csv_path', '/data/analysis_clip.csv');
    sessionStorage.setItem('ombrix_current_file_path', '/videos/clip.mp4');
    sessionStorage.setItem('ombrix_native_video_width', '640');
    sessionStorage.setItem('ombrix_selected_subject_id', '1');
    backend.answers.extract_frame_timestamps = new Error('No frame timestamps extracted (status: 1): x');
    render(<Analysis />);
    expect(screen.getByText('Syncing overlay...')).toBeTruthy();
    await waitFor(() => expect(screen.queryByText('Syncing overlay...')).toBeNull());
    expect(called('read_text_file')[0][1]).toEqual({ path: '/data/analysis_clip.csv' });
    expect(called('extract_frame_timestamps')[0][1]).toEqual({ videoPath: '/videos/clip.mp4' });
    expect(console.warn).toHaveBeenCalledWith(
      'Could not re-extract real frame timestamps on restore, falling back to assumed-fps timing:',
      'No frame timestamps extracted (status: 1): x',
    );
    expect(screen.getByText('Subject ID: 1')).toBeTruthy();
    expect(screen.getByTestId('file-name').textContent).toBe('clip.mp4');
  });

  it('the reset button clears the workspace and session storage', async () => {
    sessionStorage.setItem('ombrix_stats', JSON.stringify({ frameCount: 1, duration: 1 }));
    sessionStorage.setItem('ombrix_filename', 'clip.mp4');
    render(<Analysis />);
    expect(screen.queryByText('Single File')).toBeNull();
    fireEvent.click(screen.getByTitle('Reset Workspace'));
    expect(screen.getByText('Single File')).toBeTruthy();
    expect(screen.getByTestId('file-name').textContent).toBe('No Media Uploaded');
    expect(sessionStorage.getItem('ombrix_stats')).toBeNull();
  });

  it('processes a batch into the export folder and reports it', async () => {
    backend.answers.select_multiple_files = ['/videos/a.mp4', '/videos/b.mp4'];
    backend.answers.get_bulk_output_folder = '/home/u/Downloads/Visualiser_Exports_2026-03-05_14-07-09';
    let n = 0;
    backend.answers.run_video_analysis = () => (n++ === 1 ? Promise.reject('SDK Error: 3') : Promise.resolve(null));
    render(<Analysis />);
    fireEvent.click(screen.getByText('Bulk Process'));
    const dialog = await screen.findByRole('dialog', { name: 'Batch Complete' }, { timeout: 8000 });
    expect(dialog.textContent).toContain('1 of 2 files processed');
    expect(dialog.textContent).toContain('1 failed');
    expect(dialog.textContent).toContain('✓ Done');
    expect(dialog.textContent).toContain('✗ Failed');
    expect(dialog.textContent).toContain('Visualiser_Exports_2026-03-05_14-07-09');
    expect(called('prepare_analysis').map(([, a]) => a.customDir)).toEqual([
      '/home/u/Downloads/Visualiser_Exports_2026-03-05_14-07-09',
      '/home/u/Downloads/Visualiser_Exports_2026-03-05_14-07-09',
    ]);
    expect(called('initialize_sdk')).toHaveLength(1);
    expect(screen.getByText('Bulk Processing (1/2)')).toBeTruthy();
    fireEvent.click(screen.getByText('Done'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByText(/Bulk Processing/)).toBeNull();
  }, 15000);

  it("a one-file batch shows its file's progress, then one state while the results load", async () => {
    backend.answers.select_multiple_files = ['/videos/a.mp4'];
    backend.answers.get_bulk_output_folder = '/exports';
    const run = {};
    const read = {};
    backend.answers.run_video_analysis = () => new Promise((resolve) => (run.resolve = resolve));
    backend.answers.read_text_file = () => new Promise((resolve) => (read.resolve = resolve));
    render(<Analysis />);
    fireEvent.click(screen.getByText('Bulk Process'));
    await waitFor(() => expect(called('run_video_analysis')).toHaveLength(1), { timeout: 4000 });
    // 4 s at 30 fps: 120 frames of 110 ms expected; the overlay follows the file's estimate.
    await waitFor(() => expect(parseInt(screen.getByTestId('processing-percent').textContent, 10)).toBeGreaterThan(0), { timeout: 3000 });
    const overlay = screen.getByTestId('processing-overlay');
    expect(overlay.textContent).toContain('Processing Video...');
    expect(overlay.textContent).not.toContain('Processing Complete');
    await act(async () => run.resolve(null));
    await waitFor(() => expect(called('read_text_file')).toHaveLength(1));
    expect(overlay.textContent).toContain('Processing Complete');
    expect(overlay.textContent).toContain('Loading results...');
    expect(overlay.textContent).not.toContain('Processing Video...');
    expect(screen.getByTestId('processing-percent').textContent).toBe('100%');
    await act(async () => read.resolve(CSV));
    await screen.findByRole('dialog', { name: 'Batch Complete' }, { timeout: 4000 });
  }, 15000);

  it('after a single analysis says it is complete and loading, never still processing', async () => {
    backend.answers.select_analysis_file = '/videos/clip.mp4';
    const stamps = {};
    backend.answers.extract_frame_timestamps = () => new Promise((resolve) => (stamps.resolve = resolve));
    render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    await waitFor(() => expect(screen.getByTestId('processing-overlay').textContent).toContain('Loading results...'), { timeout: 4000 });
    const text = screen.getByTestId('processing-overlay').textContent;
    expect(text).toContain('Processing Complete');
    expect(text).not.toContain('Processing Video...');
    await act(async () => stamps.resolve([]));
    await screen.findByText('Subject ID: 1', {}, { timeout: 4000 });
  }, 15000);

  it('shows faces without an identity as subjects of their own and says why they have none', async () => {
    backend.answers.select_analysis_file = '/data/truth.csv';
    backend.answers.read_text_file = buildResultsCsv(truthSessionRows());
    render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    await screen.findByText('Data Stream Visualizer');
    const select = screen.getByLabelText('Selected Subject');
    expect([...select.options].map((o) => o.textContent)).toEqual(['Subject ID: 1', 'Unidentified face 1 (track -2)', 'Unidentified face 2 (track -3)']);
    expect(screen.getByTestId('distribution-caption').textContent).toContain('240 frames');
    expect(screen.getByTestId('metric-positive').querySelector('[data-role=value]').textContent).toBe('1');
    fireEvent.change(select, { target: { value: '-2' } });
    expect(screen.getByText('Filtering all metrics and overlays for unidentified face 1')).toBeTruthy();
    expect(screen.getByTestId('identity-note').textContent).toContain('(blurry in 100 %)');
    expect(screen.getByTestId('metric-frames').querySelector('[data-role=value]').textContent).toBe('100');
    expect(screen.queryByTestId('data-finding')).toBeNull();
  }, 20000);

  it("takes the subject's face thumbnail at the frame's real time in a variable-frame-rate video", async () => {
    // A phone video: its first second holds 15 frames a second, then 30. The subject is first
    // seen on frame 30, shown at 2 s; at 30 / 30 fps = 1 s the video shows frame 15 instead.
    backend.answers.select_analysis_file = '/videos/phone.mp4';
    backend.answers.read_text_file = buildResultsCsv(sessionRows().map((r) => (r['Frame Index'] < 30 ? { ...r, 'Face Detection Valid': 0, 'Face Landmarks Valid': 0 } : r)));
    backend.answers.extract_frame_timestamps = Array.from({ length: 120 }, (_, i) => (i < 30 ? i / 15 : 2 + (i - 30) / 30));
    let asked = null;
    backend.answers.extract_face_thumbnail = (args) => {
      asked = args;
      return '/local/face_thumbnails/analysis_phone_face_1.jpg';
    };
    render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    await screen.findByText('Subject ID: 1', {}, { timeout: 4000 });
    await waitFor(() => expect(asked).not.toBeNull(), { timeout: 3000 });
    expect(asked.targetTimeSeconds).toBe(2);
    expect(asked.faceX).toBeGreaterThan(0);
  });

  // A phone video of 5 s: its first two seconds were dark and hold 15 frames a second, then 30.
  // Frame 30 is shown at 2 s and frame 60 at 3 s; at frame / fps (119 / 5 s = 23.8 fps) 2 s would
  // be frame 47. The subject's valence is frame / 100 - 0.6: each row tells which frame it is.
  const PHONE_TIMES = Array.from({ length: 120 }, (_, i) => (i < 30 ? i / 15 : 2 + (i - 30) / 30));
  it.each([
    ['by the real frame times', PHONE_TIMES, 30, 60],
    ['at frame / fps when the frame-time list is shorter than the rows', PHONE_TIMES.slice(0, 100), 47, 72],
  ])("places the charts, the emotion map and a splice of a variable-frame-rate video's rows %s", async (_, times, atTwo, atThree) => {
    probe.meta = { duration: 5, width: 640, height: 480 };
    backend.answers.select_analysis_file = '/videos/phone.mp4';
    backend.answers.read_text_file = buildResultsCsv(sessionRows().map((r) => ({ ...r, 'Affect Valence': Math.round(r['Frame Index'] - 60) / 100 })));
    backend.answers.extract_frame_timestamps = times;
    backend.answers.save_spliced_csv = '/exports/splice.csv';
    const alerts = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const valence = (frame) => ((frame - 60) / 100).toFixed(2);
    render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    await screen.findByText('Subject ID: 1', {}, { timeout: 4000 });

    // The video stopped at 2 s: the emotion map shows the row of the frame on screen.
    const video = screen.getByTestId('video-stage').querySelector('video');
    Object.defineProperty(video, 'currentTime', { value: 2, configurable: true });
    fireEvent.seeked(video);
    await waitFor(() => expect(screen.getByTestId('emotion-map').textContent).toContain(`V ${valence(atTwo)} ·`));
    // The charts' point under the cursor at 2 s is that row too.
    await waitFor(() => expect(sessionStorage.getItem('ombrix_chart_data')).not.toBeNull(), { timeout: 3000 });
    const chart = JSON.parse(sessionStorage.getItem('ombrix_chart_data'));
    expect((mapPointAt(chart, 2).valence / 50 - 1).toFixed(2)).toBe(valence(atTwo));

    // A splice of 2 s to 3 s of the video keeps the rows shown then.
    fireEvent.click(screen.getByText('Splicing Tool'));
    const track = screen.getByTestId('splice-track');
    track.getBoundingClientRect = () => ({ left: 0, top: 0, width: 500, height: 40, right: 500, bottom: 40 });
    fireEvent.click(track, { clientX: 200 });
    fireEvent.click(track, { clientX: 300 });
    fireEvent.click(within(screen.getByTestId('splice-selector')).getByText('Export CSV'));
    await waitFor(() => expect(called('save_spliced_csv')).toHaveLength(1));
    const { csvContent, suggestedName } = called('save_spliced_csv')[0][1];
    const frames = parseResultsCsv(csvContent).rows.map((r) => r['Frame Index']);
    expect([Math.min(...frames), Math.max(...frames)]).toEqual([atTwo, atThree]);
    expect(suggestedName).toBe('splice_2.0s_to_3.0s.csv');
    await waitFor(() => expect(alerts).toHaveBeenCalledWith(`Splice saved: ${frames.length} frames (1.0s)`));
  });

  it('keeps the real frame times for a subject chosen afterwards', async () => {
    probe.meta = { duration: 5, width: 640, height: 480 };
    backend.answers.select_analysis_file = '/videos/phone.mp4';
    // Subject 2 is a second face in the same frames; its valence tells the frame as above.
    const first = sessionRows().map((r) => ({ ...r, 'Face ID Count': 2 }));
    const second = first.map((r) => ({ ...r, 'Face ID Current': 2, 'Face Detection X': 40, 'Affect Valence': (r['Frame Index'] - 60) / 100 }));
    backend.answers.read_text_file = buildResultsCsv(first.flatMap((r, i) => [r, second[i]]));
    backend.answers.extract_frame_timestamps = PHONE_TIMES;
    render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    await screen.findByText('Subject ID: 1', {}, { timeout: 4000 });
    fireEvent.change(screen.getByLabelText('Selected Subject'), { target: { value: '2' } });
    await screen.findByText('Filtering all metrics and overlays for subject 2');
    const video = screen.getByTestId('video-stage').querySelector('video');
    Object.defineProperty(video, 'currentTime', { value: 2, configurable: true });
    fireEvent.seeked(video);
    // At 2 s the video shows frame 30 (frame / fps would give frame 47, V -0.13).
    await waitFor(() => expect(screen.getByTestId('emotion-map').textContent).toContain('V -0.30 ·'));
  });

  it('places the face thumbnail by the analysed frame when the web view could not read the video', async () => {
    // An AVI: the hidden media element gives up (its fallback, 1920 x 1080, not probed); the
    // video is 640 wide, analysed at 640. The box handed to FFmpeg is in the frame's own pixels.
    probe.meta = { duration: 0, width: 1920, height: 1080, probed: false };
    backend.answers.select_analysis_file = '/videos/camcorder.avi';
    let asked = null;
    backend.answers.extract_face_thumbnail = (args) => {
      asked = args;
      return '/local/face_thumbnails/analysis_camcorder_face_1.jpg';
    };
    render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    await screen.findByText('Subject ID: 1', {}, { timeout: 4000 });
    await waitFor(() => expect(asked).not.toBeNull(), { timeout: 3000 });
    expect(asked.assumedNativeWidth).toBe(640);
    expect(asked.faceX).toBe(290);
    expect(asked.faceW).toBe(90);
    await waitFor(() => expect(sessionStorage.getItem('ombrix_native_video_width')).toBe('640'), { timeout: 3000 });
  });

  it('says why a file shows nothing: no face large enough was found', async () => {
    backend.answers.select_analysis_file = '/data/group.csv';
    backend.answers.read_text_file = buildResultsCsv(Array.from({ length: 60 }, (_, f) => ({ 'Frame Index': f, 'Frame Width': 640, 'Frame Height': 480 })));
    render(<Analysis />);
    fireEvent.click(screen.getByText('Single File'));
    const finding = await screen.findByTestId('data-finding');
    expect(finding.textContent).toContain('No face found');
    expect(finding.textContent).toContain('at least 141 pixels');
    expect(finding.textContent).toContain('640 × 480 pixels');
  });

  it('a batch whose files all fail stays listed until the workspace is reset', async () => {
    vi.spyOn(window, 'alert').mockImplementation(() => {});
    backend.answers.select_multiple_files = ['/videos/a.mp4'];
    backend.answers.get_bulk_output_folder = '/exports';
    backend.answers.run_video_analysis = new Error('SDK Error: 3');
    render(<Analysis />);
    fireEvent.click(screen.getByText('Bulk Process'));
    await screen.findByText('ERROR', {}, { timeout: 4000 });
    await new Promise((r) => setTimeout(r, 1200));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByText('Bulk Processing (0/1)')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Reset Workspace'));
    expect(screen.queryByText(/Bulk Processing/)).toBeNull();
  }, 10000);
});
