import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { liveFace } from '../fixtures/live-face.mjs';

const backend = { calls: [], fail: {}, handlers: {} };

vi.mock('../../src/platform/adapter.js', () => ({
  initTransport: () => {},
  windowLabel: () => 'main',
  listen: async () => () => {},
  fileUrl: (p) => p,
  invoke: vi.fn(async (cmd, args) => {
    backend.calls.push([cmd, args]);
    if (backend.fail[cmd]) throw backend.fail[cmd];
    if (backend.handlers[cmd]) return backend.handlers[cmd](args);
    if (cmd === 'start_recording') return '/data/live_session_20260101_120000.csv';
    if (cmd === 'sdk_cleanup') throw 'Command sdk_cleanup not found';
    return null;
  }),
}));

const { default: LiveAnalysis } = await import('../../src/views/LiveAnalysis.jsx');
const { MemoryRouter, Route, Routes } = await import('react-router');

/** The live view at its route, with the workspace as the way back. */
function LiveView() {
  return (
    <MemoryRouter initialEntries={['/liveAnalysis']}>
      <Routes>
        <Route path="/liveAnalysis" element={<LiveAnalysis />} />
        <Route path="/analysis" element={<div data-testid="workspace-route" />} />
      </Routes>
    </MemoryRouter>
  );
}

function fakeStream() {
  const track = { stop: vi.fn(), label: 'Fake cam', getSettings: () => ({}), getConstraints: () => ({}) };
  return { track, getTracks: () => [track], getVideoTracks: () => [track] };
}

function setMedia(getUserMedia) {
  Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: { getUserMedia } });
}

const calls = (cmd) => backend.calls.filter((c) => c[0] === cmd);

const FACE = liveFace({ x: 200, w: 150, h: 180 });
const RECORD = {
  faceDetected: true,
  faceCount: 1,
  faceId: 1,
  allFaces: [FACE],
  gazeAngleYaw: 0,
  gazeAnglePitch: 0,
  landmarks: [],
  auMap: { AU12: 40 },
  imageQuality: { acceptable: true, blurry: false, too_dark: false, too_bright: false },
  obstructions: { eyes: false, mouth: false },
  isTalking: false,
};

let restore = [];
function stubCanvasAndVideo() {
  const ctx = new Proxy({}, { get: (t, p) => (p in t ? t[p] : () => {}), set: (t, p, v) => ((t[p] = v), true) });
  const saved = [
    [HTMLCanvasElement.prototype, 'getContext'],
    [HTMLCanvasElement.prototype, 'toDataURL'],
  ].map(([o, k]) => [o, k, Object.getOwnPropertyDescriptor(o, k)]);
  HTMLCanvasElement.prototype.getContext = () => ctx;
  HTMLCanvasElement.prototype.toDataURL = (type, q) => `data:${type};base64,Q${q}`;
  for (const [k, v] of [
    ['readyState', 4],
    ['videoWidth', 1280],
    ['videoHeight', 720],
  ]) {
    saved.push([HTMLMediaElement.prototype, k, Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, k)]);
    Object.defineProperty(HTMLMediaElement.prototype, k, { configurable: true, get: () => v });
  }
  HTMLMediaElement.prototype.play = () => Promise.resolve();
  restore = saved;
}

beforeEach(() => {
  backend.calls = [];
  backend.fail = {};
  backend.handlers = {};
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  for (const [o, k, d] of restore) {
    if (d) Object.defineProperty(o, k, d);
    else delete o[k];
  }
  restore = [];
  vi.restoreAllMocks();
});

describe('live view start-up', () => {
  it('shows "Error: Unknown error" when the engine fails to start, never opens the camera and can start again', async () => {
    const stream = fakeStream();
    const getUserMedia = vi.fn(async () => stream);
    setMedia(getUserMedia);
    backend.fail.initialize_sdk = 'Init failed with code: -1';
    render(<LiveView />);
    await waitFor(() => expect(screen.getByTestId('live-status').textContent).toBe('Error: Unknown error'));
    expect(getUserMedia).not.toHaveBeenCalled();
    // A failure is a state of its own (no spinner, no "Booting") that stays, with a way on.
    expect(screen.getByTestId('startup-failure')).toBeTruthy();
    expect(screen.queryByText('Booting')).toBeNull();
    delete backend.fail.initialize_sdk;
    fireEvent.click(screen.getByText('Try Again'));
    await waitFor(() => expect(screen.getByTestId('live-status').textContent).toBe('Ready'));
    expect(calls('initialize_sdk')).toHaveLength(2);
    expect(getUserMedia).toHaveBeenCalledTimes(1);
  });

  it('falls back from the stored camera to the defaults and reaches "Ready"', async () => {
    localStorage.setItem('preferred_camera', 'cam-1');
    localStorage.setItem('preferred_mic', 'mic-1');
    const stream = fakeStream();
    const getUserMedia = vi.fn(async (c) => {
      if (c.video.deviceId) throw new Error('OverconstrainedError');
      return stream;
    });
    setMedia(getUserMedia);
    render(<LiveView />);
    await waitFor(() => expect(screen.getByTestId('live-status').textContent).toBe('Ready'));
    expect(getUserMedia.mock.calls.map((c) => c[0])).toEqual([
      { video: { deviceId: { exact: 'cam-1' }, width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30, max: 30 } }, audio: { deviceId: { ideal: 'mic-1' } } },
      { video: { deviceId: { exact: 'cam-1' } }, audio: { deviceId: { ideal: 'mic-1' } } },
      { video: { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30, max: 30 } }, audio: { deviceId: { ideal: 'mic-1' } } },
    ]);
    expect(console.warn.mock.calls.map((c) => c[0])).toEqual([
      'Preferred camera failed, falling back to defaults.',
      'Preferred camera failed completely, falling back to defaults.',
    ]);
    await waitFor(() => expect(screen.queryByTestId('loading-overlay')).toBeNull());
    // The live view's emotion map is the large one.
    expect(screen.getByTestId('emotion-map').dataset.size).toBe('large');
  });

  it.each([
    ['every request fails', async () => Promise.reject(new Error('Requested device not found')), 'No camera could be opened (Requested device not found).'],
    ['a constraint the device cannot meet', async () => Promise.reject(new Error('Invalid constraint')), 'No camera could be opened (Invalid constraint).'],
    ['no stream at all', async () => null, 'No camera could be opened.'],
  ])('without a camera (%s) ends with video alone and shows the camera-failure state with a way back', async (_, answer, detail) => {
    const getUserMedia = vi.fn(answer);
    setMedia(getUserMedia);
    render(<LiveView />);
    await waitFor(() => expect(screen.getByTestId('live-status').textContent).toBe('Camera unavailable'));
    expect(getUserMedia.mock.calls.map((c) => c[0]).slice(-2)).toEqual([{ video: true, audio: true }, { video: true }]);
    const failure = screen.getByTestId('startup-failure');
    expect(failure.textContent).toContain(detail);
    expect(screen.queryByTestId('loading-overlay')).toBeNull();
    // It stays (there is nothing behind it) until the analyst goes on.
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.getByTestId('startup-failure')).toBe(failure);
    fireEvent.click(screen.getByText('Back to Analysis Workspace'));
    await waitFor(() => expect(screen.getByTestId('workspace-route')).toBeTruthy());
    expect(calls('sdk_cleanup')).toHaveLength(1);
  });

  it('stops the camera acquired after the view was left and cleans up', async () => {
    let give;
    setMedia(vi.fn(() => new Promise((r) => (give = r))));
    const view = render(<LiveView />);
    await waitFor(() => expect(give).toBeTypeOf('function'));
    view.unmount();
    const stream = fakeStream();
    await act(async () => give(stream));
    expect(stream.track.stop).toHaveBeenCalled();
    expect(calls('sdk_cleanup')).toHaveLength(1);
  });
});

describe('live view analysis and actions', () => {
  it('sends one frame at a time and shows the answer with a snapshot per new face', async () => {
    stubCanvasAndVideo();
    setMedia(vi.fn(async () => fakeStream()));
    let answer;
    backend.handlers.process_live_frame = () => new Promise((r) => (answer = r));
    render(<LiveView />);
    await waitFor(() => expect(calls('process_live_frame')).toHaveLength(1));
    expect(calls('process_live_frame')[0][1]).toEqual({ frame: 'Q0.4' });
    await act(() => new Promise((r) => setTimeout(r, 100)));
    expect(calls('process_live_frame')).toHaveLength(1);
    backend.handlers.process_live_frame = async () => RECORD;
    await act(async () => answer(RECORD));
    await waitFor(() => expect(screen.getByTestId('face-status').textContent).toBe('VALID'));
    expect(screen.getByTestId('face-count').textContent).toBe('1');
    expect(screen.getByText('40%')).toBeTruthy();
    await waitFor(() => expect(calls('process_live_frame').length).toBeGreaterThan(2));
    expect(calls('save_face_snapshot').map((c) => c[1])).toEqual([{ base64Frame: 'data:image/jpeg;base64,Q0.8', filename: 'live_face_1' }]);
  });

  it('encodes the next frame while the previous one is analysed and sends it as soon as the answer is in', async () => {
    stubCanvasAndVideo();
    let encoded = 0;
    HTMLCanvasElement.prototype.toDataURL = (type, q) => `data:${type};base64,Q${q}-${q === 0.4 ? ++encoded : 0}`;
    setMedia(vi.fn(async () => fakeStream()));
    const answers = [];
    backend.handlers.process_live_frame = () => new Promise((r) => answers.push(r));
    render(<LiveView />);
    await waitFor(() => expect(answers).toHaveLength(1));
    expect(calls('process_live_frame')[0][1]).toEqual({ frame: 'Q0.4-1' });
    await waitFor(() => expect(encoded).toBe(2));
    // One frame waits, encoded, while the first is analysed; nothing more is sent or encoded.
    await act(() => new Promise((r) => setTimeout(r, 100)));
    expect(encoded).toBe(2);
    expect(calls('process_live_frame')).toHaveLength(1);
    await act(async () => answers[0](RECORD));
    expect(calls('process_live_frame').map((c) => c[1].frame)).toEqual(['Q0.4-1', 'Q0.4-2']);
    await waitFor(() => expect(screen.getByTestId('face-status').textContent).toBe('VALID'));
  });

  it('ignores an answer that arrives after the view was left and shown again', async () => {
    stubCanvasAndVideo();
    setMedia(vi.fn(async () => fakeStream()));
    const answers = [];
    backend.handlers.process_live_frame = () => new Promise((r) => answers.push(r));
    const first = render(<LiveView />);
    await waitFor(() => expect(answers).toHaveLength(1));
    first.unmount();
    render(<LiveView />);
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[0](RECORD));
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(screen.getByTestId('face-status').textContent).toBe('LOST');
    expect(calls('save_face_snapshot')).toHaveLength(0);
  });

  it('records a session, photographs faces again under its name and opens the report after stopping', async () => {
    stubCanvasAndVideo();
    setMedia(vi.fn(async () => fakeStream()));
    backend.handlers.process_live_frame = async () => RECORD;
    render(<LiveView />);
    await waitFor(() => expect(calls('save_face_snapshot')).toHaveLength(1));
    const button = screen.getByTestId('record-button');
    expect(button.textContent.trim()).toBe('Start');
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent.trim()).toBe('Stop'));
    const snaps = () => calls('save_face_snapshot').map((c) => c[1].filename);
    expect(snaps().slice(0, 2)).toEqual(['live_face_1', 'session_overview']);
    expect(calls('save_face_snapshot')[1][1].base64Frame).toBe('data:image/jpeg;base64,Q0.7');
    // The face photographed before the recording is photographed again under the session's name.
    await waitFor(() => expect(snaps()).toContain('live_session_20260101_120000_face_1'));
    expect(snaps().slice(0, 3)).toEqual(['live_face_1', 'session_overview', 'live_session_20260101_120000_face_1']);
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent.trim()).toBe('Start'));
    await waitFor(() => expect(calls('open_report_window')).toHaveLength(1), { timeout: 2500 });
    const args = calls('open_report_window')[0][1];
    expect(args.path).toBe('/data/live_session_20260101_120000.csv');
    expect(args.durationSecs).toBeGreaterThanOrEqual(0);
    // Stopping forgets who was photographed too: the face is taken again when seen.
    await waitFor(() => expect(snaps().filter((n) => n.endsWith('_face_1')).length).toBeGreaterThanOrEqual(3));
  });

  it('says so and opens no report when the session file could not be written in full', async () => {
    stubCanvasAndVideo();
    setMedia(vi.fn(async () => fakeStream()));
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    backend.handlers.process_live_frame = async () => RECORD;
    render(<LiveView />);
    const button = await screen.findByTestId('record-button');
    await waitFor(() => expect(calls('process_live_frame').length).toBeGreaterThan(0));
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent.trim()).toBe('Stop'));
    backend.fail.stop_recording = 'Results file incomplete: Error writing CSV file: /data/s.csv: No space left on device';
    fireEvent.click(button);
    await waitFor(() => expect(button.textContent.trim()).toBe('Start'));
    expect(alert).toHaveBeenCalledWith('Recording failed: Results file incomplete: Error writing CSV file: /data/s.csv: No space left on device');
    await new Promise((r) => setTimeout(r, 1300));
    expect(calls('open_report_window')).toHaveLength(0);
  });

  it('sets a baseline from a 0.9 frame, recentres the gaze and resets it again', async () => {
    stubCanvasAndVideo();
    setMedia(vi.fn(async () => fakeStream()));
    backend.handlers.process_live_frame = async () => ({ ...RECORD, gazeAngleYaw: 30, gazeAnglePitch: 0 });
    render(<LiveView />);
    await waitFor(() => expect(screen.getByTestId('face-status').textContent).toBe('VALID'));
    expect(screen.getByTestId('gaze-marker').style.left).not.toBe('50%');
    expect(screen.getByText('Calibrate', { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByText('Set Baseline', { exact: false }));
    await waitFor(() => expect(screen.getByText('Baseline Active', { exact: false })).toBeTruthy());
    expect(calls('calibrate_baseline')[0][1]).toEqual({ frame: 'Q0.9' });
    expect(screen.getByText('Recenter', { exact: false })).toBeTruthy();
    await waitFor(() => expect(screen.getByTestId('gaze-marker').style.left).toBe('50%'));
    fireEvent.click(screen.getByText('Baseline Active', { exact: false }));
    await waitFor(() => expect(screen.getByText('Set Baseline', { exact: false })).toBeTruthy());
    expect(calls('initialize_sdk')).toHaveLength(2);
  });

  it('offers the seven action switches and the performance panel', async () => {
    setMedia(vi.fn(async () => fakeStream()));
    render(<LiveView />);
    fireEvent.click(screen.getByText('Actions', { exact: false }));
    const dialog = screen.getByRole('dialog', { name: 'Intelligence Actions' });
    expect(dialog.querySelectorAll('[role="switch"]')).toHaveLength(7);
    expect(screen.getByText('Hand-over-eye detection')).toBeTruthy();
    fireEvent.click(screen.getByText('Save Configuration'));
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByLabelText('Performance'));
    expect(screen.getByText('APP FPS:', { exact: false })).toBeTruthy();
    expect(screen.getByText('SDK LATENCY:', { exact: false }).textContent).toContain('ms');
  });
});
