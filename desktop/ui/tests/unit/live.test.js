import { describe, expect, it } from 'vitest';
import { performance as nodePerformance } from 'node:perf_hooks';
import {
  COLORS,
  acquireStream,
  startupErrorText,
  EXTREME_TAG,
  addHeatPoint,
  addHistory,
  applyRecord,
  auRows,
  boxColor,
  captureHeight,
  createFpsMeter,
  drawOverlay,
  facesToPhotograph,
  filterFaces,
  gazeLines,
  gazePosition,
  initialDisplay,
  mainFace,
  noteRoundTrip,
  ROUND_TRIP_KEPT,
  ROUND_TRIP_MEASURE,
  qualityAlerts,
  snapshotName,
  snapshotRegion,
} from '../../src/lib/live.js';
import { liveFace } from '../fixtures/live-face.mjs';

const face = liveFace;

// Records every call made on a canvas-like context.
function fakeContext() {
  const calls = [];
  const ctx = new Proxy(
    {},
    {
      get(target, prop) {
        if (prop === 'calls') return calls;
        if (prop in target) return target[prop];
        return (...args) => calls.push({ op: prop, args, style: { ...target } });
      },
      set(target, prop, value) {
        target[prop] = value;
        return true;
      },
    },
  );
  return ctx;
}

describe('main face and record handling', () => {
  it('picks the widest face with a box, the first of equal widths', () => {
    const faces = filterFaces([face({ id: 1, w: 80 }), face({ id: 2, w: 120 }), face({ id: 3, w: 0, h: 0 }), face({ id: 4, w: 120 })]);
    expect(faces.map((f) => f.id)).toEqual([1, 2, 4]);
    expect(mainFace(faces).id).toBe(2);
    expect(mainFace([])).toBe(null);
  });

  it('takes face id, valence and arousal from the 120-wide face of two', () => {
    const r = applyRecord(
      initialDisplay(),
      {
        faceDetected: true,
        faceCount: 0,
        allFaces: [face({ id: 7, w: 80, valence: 10, arousal: 20 }), face({ id: 9, w: 120, valence: 70, arousal: 30 })],
      },
      { yaw: 0, pitch: 0 },
    );
    expect(r.detected).toBe(true);
    expect(r.display.faceId).toBe(9);
    expect(r.display.faceCount).toBe(2);
    expect([r.valence, r.arousal]).toEqual([70, 30]);
  });

  it('falls back to the top-level valence without a main face and keeps the face id', () => {
    const prev = { ...initialDisplay(), faceId: 3 };
    const r = applyRecord(prev, { faceDetected: true, faceCount: 1, valence: 0.5, arousal: -1, allFaces: [] }, { yaw: 0, pitch: 0 });
    expect(r.display.faceId).toBe(3);
    expect(r.display.faceCount).toBe(1);
    expect([r.valence, r.arousal]).toEqual([75, 0]);
  });

  it('clears faces on an empty or skipped record but keeps quality and obstructions', () => {
    const prev = {
      ...initialDisplay(),
      faceDetected: true,
      faces: [face()],
      landmarks: [{ x: 1, y: 1 }],
      faceCount: 1,
      talking: true,
      faceId: 4,
      imageQuality: { acceptable: false, blurry: true, too_dark: false, too_bright: false },
      obstructions: { eyes: true, mouth: false },
    };
    for (const rec of [{ skipped: true }, { faceDetected: false, allFaces: [], faceCount: 0, imageQuality: { acceptable: true } }]) {
      const r = applyRecord(prev, rec, { yaw: 0, pitch: 0 });
      expect(r.detected).toBe(false);
      expect(r.display).toMatchObject({ faceDetected: false, faces: [], landmarks: [], faceCount: 0, talking: false, faceId: 4 });
      expect(r.display.imageQuality).toBe(prev.imageQuality);
      expect(r.display.obstructions).toBe(prev.obstructions);
    }
  });

  it('takes quality, obstructions, landmarks and action units when present', () => {
    const rec = {
      faceDetected: true,
      faceCount: 1,
      isTalking: true,
      allFaces: [face()],
      imageQuality: { acceptable: false, blurry: false, too_dark: true, too_bright: false },
      obstructions: { eyes: false, mouth: true },
      auMap: { AU01: 12.6 },
      landmarks: [{ x: 2, y: 3 }],
    };
    const r = applyRecord(initialDisplay(), rec, { yaw: 0, pitch: 0 });
    expect(r.display.talking).toBe(true);
    expect(r.display.obstructions.mouth).toBe(true);
    expect(r.display.landmarks).toEqual([{ x: 2, y: 3 }]);
    expect(qualityAlerts(r.display)).toEqual(['Too Dark']);
    expect(qualityAlerts(r.display, false)).toEqual([]);
    expect(auRows(r.display.auMap)).toEqual([{ name: 'AU01', text: '13%', width: '13%' }]);
  });
});

describe('gaze mapping', () => {
  it.each([
    [0, 0, { yaw: 0, pitch: 0 }, 50, 50],
    [100, 0, { yaw: 0, pitch: 0 }, 0, 50],
    [-90, 0, { yaw: 0, pitch: 0 }, 100, 50],
    [110, 0, { yaw: 10, pitch: 0 }, 0, 50],
    [20, 55, { yaw: 20, pitch: 10 }, 50, 75],
    [undefined, undefined, { yaw: 0, pitch: 0 }, 50, 50],
  ])('yaw %s pitch %s around %j gives (%s, %s)', (yaw, pitch, centre, x, y) => {
    const g = gazePosition(yaw, pitch, centre);
    expect(g.x).toBeCloseTo(x, 9);
    expect(g.y).toBeCloseTo(y, 9);
  });

  it('draws gaze lines with angles in degrees from the eye centres, ignoring (0, 0)', () => {
    const eye = (cx, cy) => [
      { x: cx - 1, y: cy },
      { x: cx + 1, y: cy },
      { x: cx, y: cy - 1 },
      { x: cx, y: cy + 1 },
      { x: 0, y: 0 },
      { x: 0, y: 0 },
    ];
    const f = face({ w: 100, gaze_yaw: 30, gaze_pitch: -30, eye_points: [...eye(120, 150), ...eye(180, 150)] });
    const lines = gazeLines(f);
    expect(lines).toHaveLength(2);
    expect(lines[0].from).toEqual({ x: 120, y: 150 });
    expect(lines[0].to.x).toBeCloseTo(120 - 25, 9); // sin(30°) × 50
    expect(lines[0].to.y).toBeCloseTo(150 - 25, 9);
    expect(lines[1].from).toEqual({ x: 180, y: 150 });
    expect(gazeLines(face({ eye_points: Array(12).fill({ x: 0, y: 0 }) }))).toEqual([]);
  });
});

describe('heat points, history, capture size and fps', () => {
  it('keeps heat points of the last 5000 ms', () => {
    let pts = [];
    pts = addHeatPoint(pts, { x: 1, y: 1, time: 0 });
    pts = addHeatPoint(pts, { x: 2, y: 2, time: 5000 });
    expect(pts).toHaveLength(2);
    pts = addHeatPoint(pts, { x: 3, y: 3, time: 5001 });
    expect(pts.map((p) => p.x)).toEqual([2, 3]);
  });

  it('keeps the last 900 history points', () => {
    let h = [];
    for (let i = 0; i < 905; i++) h = addHistory(h, { valence: 0, arousal: 0, timestamp: i });
    expect(h).toHaveLength(900);
    expect(h[0].timestamp).toBe(5);
    expect(h[899].timestamp).toBe(904);
  });

  it.each([
    [1280, 720, 360],
    [640, 480, 480],
    [0, 0, 360],
    [1920, 1080, 360],
  ])('a %sx%s camera gives a 640 x %s capture', (w, h, out) => {
    expect(captureHeight(w, h)).toBe(out);
  });

  it('reports frames per second once a second has passed', () => {
    const tick = createFpsMeter(0);
    const seen = [];
    for (let t = 50; t <= 1000; t += 50) seen.push(tick(t));
    expect(seen.slice(0, -1).every((v) => v === null)).toBe(true);
    expect(seen.at(-1)).toBe(20);
  });

  it('keeps the last round trips of process_live_frame as performance measures', () => {
    const perf = nodePerformance;
    perf.clearMeasures(ROUND_TRIP_MEASURE);
    expect(noteRoundTrip(perf, 10, 52.6)).toBe(43);
    expect(perf.getEntriesByName(ROUND_TRIP_MEASURE, 'measure').map((e) => [e.startTime, e.duration])).toEqual([[10, 42.6]]);
    for (let i = 1; i < ROUND_TRIP_KEPT; i++) noteRoundTrip(perf, i, i + 5);
    expect(perf.getEntriesByName(ROUND_TRIP_MEASURE, 'measure')).toHaveLength(ROUND_TRIP_KEPT);
    // The oldest go once the store is full; the newest is always kept.
    noteRoundTrip(perf, 5000, 5007);
    const kept = perf.getEntriesByName(ROUND_TRIP_MEASURE, 'measure');
    expect(kept.length).toBeLessThanOrEqual(ROUND_TRIP_KEPT);
    expect(kept.at(-1).duration).toBe(7);
    // Without a usable timing store the call still answers the milliseconds.
    expect(noteRoundTrip({}, 0, 12.4)).toBe(12);
  });
});

describe('face snapshots', () => {
  it('photographs each valid id once until the set is cleared', () => {
    const taken = new Set();
    const faces = [face({ id: 1 }), face({ id: 2, is_valid: false }), face({ id: 3, w: 0, h: 0 })];
    expect(facesToPhotograph(faces, taken).map((f) => f.id)).toEqual([1, 3]);
    expect(facesToPhotograph(faces, taken)).toEqual([]);
    taken.clear();
    expect(facesToPhotograph(faces, taken).map((f) => f.id)).toEqual([1, 3]);
  });

  it.each([
    [null, 4, 'live_face_4'],
    ['/home/u/.local/share/x/live_session_20260101_101010.csv', 0, 'live_session_20260101_101010_face_0'],
    ['C:\\data\\live_session_1.csv', 2, 'live_session_1_face_2'],
  ])('session %s id %s is named %s', (path, id, name) => {
    expect(snapshotName(path, id)).toBe(name);
  });

  it('takes a 20-pixel margin around the box', () => {
    expect(snapshotRegion({ x: 50, y: 60, w: 100, h: 120 })).toEqual({ x: 30, y: 40, w: 140, h: 160 });
  });
});

describe('overlay drawing', () => {
  it.each([
    [{ yaw: 36 }, COLORS.amber],
    [{ yaw: -36 }, COLORS.amber],
    [{ yaw: 35 }, COLORS.valid],
    [{ pitch: 15.5 }, COLORS.amber],
    [{ roll: 25 }, COLORS.valid],
    [{ roll: -26 }, COLORS.amber],
    [{ yaw: 50, is_valid: false }, COLORS.invalid],
  ])('pose %j draws a %s box', (pose, colour) => {
    expect(boxColor(face(pose))).toBe(colour);
  });

  it('draws the extreme-angle tag only past the limit, and not with the alert switched off', () => {
    const draw = (f, actions = {}) => {
      const ctx = fakeContext();
      drawOverlay(ctx, 640, 360, { faces: [f], faceId: f.id, actions });
      return ctx.calls;
    };
    const tag = (calls) => calls.filter((c) => c.op === 'fillText' && c.args[0] === EXTREME_TAG);
    const extreme = draw(face({ yaw: 36 }));
    expect(tag(extreme)).toHaveLength(1);
    const rect = extreme.find((c) => c.op === 'fillRect' && c.style.fillStyle === COLORS.amber);
    expect(rect.args).toEqual([100 + 60 - 50, 100 - 45, 100, 16]);
    expect(tag(draw(face({ yaw: 35 })))).toHaveLength(0);
    const off = draw(face({ yaw: 36 }), { showHeadPoseAlert: false });
    expect(tag(off)).toHaveLength(0);
    expect(off.find((c) => c.op === 'stroke').style.strokeStyle).toBe(COLORS.valid);
  });

  it('draws box widths, labels and key points by validity and primacy', () => {
    const ctx = fakeContext();
    const primary = face({ id: 1, key_points: [{ x: 1, y: 2 }] });
    const other = face({ id: 2, x: 300, is_valid: false, key_points: [{ x: 5, y: 6 }] });
    drawOverlay(ctx, 640, 360, { faces: [primary, other], faceId: 1 });
    const strokes = ctx.calls.filter((c) => c.op === 'stroke');
    expect(strokes[0].style).toMatchObject({ strokeStyle: COLORS.valid, lineWidth: 2 });
    expect(strokes.at(-1).style).toMatchObject({ strokeStyle: COLORS.invalid, lineWidth: 1 });
    const texts = ctx.calls.filter((c) => c.op === 'fillText');
    expect(texts[0].args.slice(0, 1)).toEqual(['ID:1']);
    expect(texts[1]).toMatchObject({ args: ['Analyzing...', 300, 88], style: { fillStyle: COLORS.analyzing } });
    const dots = ctx.calls.filter((c) => c.op === 'fill');
    expect(dots.map((d) => d.style.fillStyle)).toEqual([COLORS.keyValid, COLORS.keyInvalid]);
  });

  it('draws gaze lines for valid faces unless the gaze vector switch is off', () => {
    const eye = Array.from({ length: 12 }, (_, i) => ({ x: 110 + i, y: 130 }));
    const lines = (f, actions) => {
      const ctx = fakeContext();
      drawOverlay(ctx, 640, 360, { faces: [f], faceId: 1, actions, toggles: { boundingBox: false } });
      return ctx.calls.filter((c) => c.op === 'lineTo');
    };
    expect(lines(face({ eye_points: eye }), {})).toHaveLength(2);
    expect(lines(face({ eye_points: eye }), {})[0].style).toMatchObject({ strokeStyle: '#58BEE6', lineWidth: 1.5, lineCap: 'round' });
    expect(lines(face({ id: 2, eye_points: eye }), {})[0].style.strokeStyle).toBe('#FFFFFF');
    expect(lines(face({ eye_points: eye }), { showGazeVector: false })).toHaveLength(0);
    expect(lines(face({ eye_points: eye, is_valid: false }), {})).toHaveLength(0);
  });

  it('draws 68 landmark dots only with a face and the toggle on', () => {
    const landmarks = Array.from({ length: 68 }, (_, i) => ({ x: i, y: i }));
    const count = (opts) => {
      const ctx = fakeContext();
      drawOverlay(ctx, 640, 360, { faces: [], landmarks, ...opts });
      return ctx.calls.filter((c) => c.op === 'arc' && c.args[2] === 1.2).length;
    };
    expect(count({ faceDetected: true })).toBe(68);
    expect(count({ faceDetected: false })).toBe(0);
    expect(count({ faceDetected: true, toggles: { landmark_toggle: false } })).toBe(0);
  });

  it('draws nothing per face when multi-person id is off and no box when its toggle is off', () => {
    const ctx = fakeContext();
    drawOverlay(ctx, 640, 360, { faces: [face()], faceId: 1, actions: { showMultiFaceID: false } });
    expect(ctx.calls.filter((c) => c.op === 'stroke')).toHaveLength(0);
    const ctx2 = fakeContext();
    drawOverlay(ctx2, 640, 360, { faces: [face()], faceId: 1, toggles: { boundingBox: false } });
    expect(ctx2.calls.filter((c) => c.op === 'roundRect' || c.op === 'rect')).toHaveLength(0);
  });
});

describe('camera fallback chain', () => {
  const FULL = { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30, max: 30 } };
  it.each([
    ['no stored devices, the default works', {}, 1, [{ video: FULL, audio: true }], []],
    ['stored camera works', { camera: 'c' }, 1, [{ video: { deviceId: { exact: 'c' }, ...FULL }, audio: true }], []],
    ['everything but video alone fails', {}, 3, [{ video: FULL, audio: true }, { video: true, audio: true }, { video: true }], ['Starting Camera (no audio)...']],
  ])('%s', async (_, devices, okAt, expected, statuses) => {
    const seen = [];
    const stream = { id: 's' };
    const media = {
      getUserMedia: async (c) => {
        seen.push(c);
        if (seen.length < okAt) throw new Error('no');
        return stream;
      },
    };
    const status = [];
    await expect(acquireStream(media, devices, { status: (t) => status.push(t) })).resolves.toBe(stream);
    expect(seen).toEqual(expected);
    expect(status).toEqual(statuses);
  });

  it('shows an error object by its message and anything else as unknown', () => {
    expect(startupErrorText(new Error('denied'))).toBe('Error: denied');
    expect(startupErrorText('Init failed with code: 3')).toBe('Error: Unknown error');
  });
});
