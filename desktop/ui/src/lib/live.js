// Pure rules of the live analysis view: record handling, gaze mapping,
// heat points, chart history, snapshot bookkeeping and overlay drawing.

import { toPercent } from './values.js';

export const HEAD_POSE_LIMITS = { yaw: 35, pitch: 15, roll: 25 };
export const CAPTURE_WIDTH = 640;
export const DISPLAY_DELAY = 2;
export const GAZE_RANGE = 90;
export const HEAT_POINT_MS = 5000;
export const HISTORY_POINTS = 900;
export const SNAPSHOT_SIZE = 200;
export const SNAPSHOT_MARGIN = 20;
export const JPEG = { frame: 0.4, snapshot: 0.8, overview: 0.7, baseline: 0.9 };

export const COLORS = {
  amber: '#FFBF00',
  valid: '#58BEE6',
  invalid: 'rgba(255, 255, 255, 0.2)',
  keyValid: '#FF4444',
  keyInvalid: 'rgba(255,255,255,0.3)',
  analyzing: '#EF4444',
};

export const EXTREME_TAG = '⚠️ Extreme Angle';

export function initialDisplay() {
  return {
    gazeX: 50,
    gazeY: 50,
    gazeYaw: 0,
    gazePitch: 0,
    faceId: -1,
    faces: [],
    faceDetected: false,
    faceCount: 0,
    talking: false,
    landmarks: [],
    imageQuality: { acceptable: true, blurry: false, too_dark: false, too_bright: false },
    obstructions: { eyes: false, mouth: false },
    auMap: {},
  };
}

/** Capture height for a video of the given size (640 × 360 when unknown). */
export function captureHeight(videoWidth, videoHeight) {
  if (!videoWidth || !videoHeight) return 360;
  return Math.round((videoHeight * CAPTURE_WIDTH) / videoWidth);
}

/** Faces with a box; the main face is the widest (the first of equal widths). */
export function filterFaces(allFaces) {
  return (Array.isArray(allFaces) ? allFaces : []).filter((f) => f && (f.w > 0 || f.h > 0));
}

export function mainFace(faces) {
  let best = null;
  for (const f of faces) if (!best || f.w > best.w) best = f;
  return best;
}

function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export function mapGaze(a) {
  const c = Math.min(GAZE_RANGE, Math.max(-GAZE_RANGE, a));
  return ((c + GAZE_RANGE) / (2 * GAZE_RANGE)) * 100;
}

/** Gaze position in percent relative to the calibrated centre. */
export function gazePosition(yaw, pitch, centre = { yaw: 0, pitch: 0 }) {
  const dy = num(yaw) - num(centre.yaw);
  const dp = num(pitch) - num(centre.pitch);
  return { x: 100 - mapGaze(dy), y: mapGaze(dp) };
}

export function isExtreme(face, showHeadPoseAlert = true) {
  if (!showHeadPoseAlert) return false;
  return Math.abs(num(face.yaw)) > HEAD_POSE_LIMITS.yaw || Math.abs(num(face.pitch)) > HEAD_POSE_LIMITS.pitch || Math.abs(num(face.roll)) > HEAD_POSE_LIMITS.roll;
}

export function boxColor(face, showHeadPoseAlert = true) {
  if (face.is_valid && isExtreme(face, showHeadPoseAlert)) return COLORS.amber;
  if (face.is_valid) return COLORS.valid;
  return COLORS.invalid;
}

/** Appends a heat point and keeps only those of the last 5 s. */
export function addHeatPoint(points, point) {
  return [...points, point].filter((p) => point.time - p.time <= HEAT_POINT_MS);
}

/** Appends a chart point and keeps the last 900. */
export function addHistory(history, point) {
  const next = [...history, point];
  return next.length > HISTORY_POINTS ? next.slice(next.length - HISTORY_POINTS) : next;
}

/** Faces of the record that need a snapshot now; adds their ids to `taken`. */
export function facesToPhotograph(allFaces, taken) {
  const out = [];
  for (const f of Array.isArray(allFaces) ? allFaces : []) {
    if (f && f.is_valid === true && !taken.has(f.id)) {
      taken.add(f.id);
      out.push(f);
    }
  }
  return out;
}

/** File name of a face snapshot. */
export function snapshotName(sessionPath, id) {
  let prefix = 'live';
  if (sessionPath) {
    const base = String(sessionPath).split(/[\\/]/).pop();
    prefix = base.endsWith('.csv') ? base.slice(0, -4) : base;
  }
  return `${prefix}_face_${id}`;
}

/** Source region of a face snapshot on the capture canvas. */
export function snapshotRegion(face) {
  const m = SNAPSHOT_MARGIN;
  return { x: face.x - m, y: face.y - m, w: face.w + 2 * m, h: face.h + 2 * m };
}

/**
 * Applies one answer of process_live_frame to the displayed state.
 * Returns { display, face, valence, arousal } where face/valence/arousal are
 * only set when the record shows a face (`detected` true).
 */
export function applyRecord(prev, record, centre) {
  const faces = filterFaces(record.allFaces);
  const main = mainFace(faces);
  if (!main && record.faceDetected !== true) {
    return {
      detected: false,
      display: { ...prev, faceDetected: false, faces: [], landmarks: [], faceCount: 0, talking: false },
    };
  }
  const gaze = gazePosition(record.gazeAngleYaw, record.gazeAnglePitch, centre);
  const valence = main ? main.valence : toPercent(record.valence);
  const arousal = main ? main.arousal : toPercent(record.arousal);
  const display = {
    ...prev,
    gazeX: gaze.x,
    gazeY: gaze.y,
    gazeYaw: num(record.gazeAngleYaw),
    gazePitch: num(record.gazeAnglePitch),
    faceDetected: true,
    faceId: main ? main.id : prev.faceId,
    faces,
    faceCount: record.faceCount ? record.faceCount : faces.length,
    talking: !!record.isTalking,
    landmarks: Array.isArray(record.landmarks) ? record.landmarks : [],
    imageQuality: record.imageQuality ?? prev.imageQuality,
    obstructions: record.obstructions ?? prev.obstructions,
    auMap: record.auMap ?? prev.auMap,
  };
  return { detected: true, display, valence, arousal };
}

/** Quality alert texts to show. */
export function qualityAlerts(display, showQualityAlerts = true) {
  const q = display.imageQuality || {};
  if (!showQualityAlerts || !display.faceDetected || q.acceptable) return [];
  const out = [];
  if (q.too_dark) out.push('Too Dark');
  if (q.too_bright) out.push('Too Bright');
  if (q.blurry) out.push('Image Blurry');
  return out;
}

/** Centre of eye points [from, from+6), ignoring (0, 0); null when none. */
export function eyeCentre(points, from) {
  let sx = 0;
  let sy = 0;
  let n = 0;
  for (let i = from; i < from + 6; i++) {
    const p = points?.[i];
    if (!p || (p.x === 0 && p.y === 0)) continue;
    sx += p.x;
    sy += p.y;
    n++;
  }
  return n ? { x: sx / n, y: sy / n } : null;
}

const RAD = Math.PI / 180;

/** Gaze lines of a face: [{from, to}] (angles are degrees). */
export function gazeLines(face) {
  const len = face.w / 2;
  const dx = -Math.sin(num(face.gaze_yaw) * RAD) * len;
  const dy = Math.sin(num(face.gaze_pitch) * RAD) * len;
  return [eyeCentre(face.eye_points, 0), eyeCentre(face.eye_points, 6)].filter(Boolean).map((c) => ({ from: c, to: { x: c.x + dx, y: c.y + dy } }));
}

function roundRect(ctx, x, y, w, h, r) {
  if (typeof ctx.roundRect === 'function') {
    ctx.roundRect(x, y, w, h, r);
  } else {
    ctx.rect(x, y, w, h);
  }
}

/**
 * Draws the face overlays onto a canvas-like 2D context.
 * opts: { faceId, toggles: {boundingBox, landmark_toggle}, actions: {...}, landmarks, faceDetected }
 */
export function drawOverlay(ctx, width, height, opts) {
  const { faces = [], faceId, toggles = {}, actions = {}, landmarks = [], faceDetected } = opts;
  ctx.clearRect(0, 0, width, height);
  if (actions.showMultiFaceID !== false) {
    for (const face of faces) {
      const primary = face.id === faceId;
      const extreme = isExtreme(face, actions.showHeadPoseAlert !== false);
      const color = boxColor(face, actions.showHeadPoseAlert !== false);
      if (toggles.boundingBox !== false) {
        ctx.beginPath();
        ctx.strokeStyle = color;
        ctx.lineWidth = primary ? 2 : 1;
        roundRect(ctx, face.x, face.y, face.w, face.h, 4);
        ctx.stroke();
      }
      if (face.is_valid && extreme) {
        const tx = face.x + face.w / 2 - 50;
        const ty = face.y - 45;
        ctx.fillStyle = COLORS.amber;
        ctx.fillRect(tx, ty, 100, 16);
        ctx.fillStyle = '#000000';
        ctx.font = 'bold 10px sans-serif';
        ctx.textAlign = 'center';
        ctx.fillText(EXTREME_TAG, tx + 50, ty + 12);
        ctx.textAlign = 'left';
      }
      // The "Gaze Vector Projection" switch turns the eye direction lines off.
      if (face.is_valid && actions.showGazeVector !== false) {
        ctx.strokeStyle = primary ? '#58BEE6' : '#FFFFFF';
        ctx.lineWidth = 1.5;
        ctx.lineCap = 'round';
        for (const line of gazeLines(face)) {
          ctx.beginPath();
          ctx.moveTo(line.from.x, line.from.y);
          ctx.lineTo(line.to.x, line.to.y);
          ctx.stroke();
        }
      }
      ctx.fillStyle = face.is_valid ? COLORS.keyValid : COLORS.keyInvalid;
      for (const p of face.key_points ?? []) {
        ctx.beginPath();
        ctx.arc(p.x, p.y, 2, 0, 2 * Math.PI);
        ctx.fill();
      }
      if (face.is_valid) {
        ctx.fillStyle = 'rgba(0, 0, 0, 0.7)';
        ctx.fillRect(face.x, face.y - 25, 30, 20);
        ctx.fillStyle = '#FFFFFF';
        ctx.font = '10px sans-serif';
        ctx.fillText(`ID:${face.id}`, face.x + 3, face.y - 11);
      } else {
        ctx.fillStyle = COLORS.analyzing;
        ctx.font = '10px sans-serif';
        ctx.fillText('Analyzing...', face.x, face.y - 12);
      }
    }
  }
  if (faceDetected && toggles.landmark_toggle !== false) {
    ctx.fillStyle = '#58BEE6';
    for (const p of (landmarks ?? []).slice(0, 68)) {
      ctx.beginPath();
      ctx.arc(p.x, p.y, 1.2, 0, 2 * Math.PI);
      ctx.fill();
    }
  }
}

/** Rows of the muscle activation panel. */
export function auRows(auMap) {
  return Object.entries(auMap ?? {}).map(([name, v]) => {
    const pct = Math.round(num(v));
    return { name, text: `${pct}%`, width: `${pct}%` };
  });
}

/** Frames-per-second meter over display frames. */
export function createFpsMeter(now) {
  let start = now;
  let count = 0;
  return (t) => {
    count++;
    const elapsed = t - start;
    if (elapsed >= 1000) {
      const fps = Math.round((count * 1000) / elapsed);
      start = t;
      count = 0;
      return fps;
    }
    return null;
  };
}

/** User-timing name of each process_live_frame round trip (start to answer). */
export const ROUND_TRIP_MEASURE = 'process_live_frame';
export const ROUND_TRIP_KEPT = 1000;

/**
 * Records one round trip as a performance measure, so that profilers and
 * tests can read the per-frame timings; only the last ROUND_TRIP_KEPT are
 * kept. Returns the rounded milliseconds.
 */
export function noteRoundTrip(perf, start, end) {
  try {
    if (perf.getEntriesByName(ROUND_TRIP_MEASURE, 'measure').length >= ROUND_TRIP_KEPT) perf.clearMeasures(ROUND_TRIP_MEASURE);
    perf.measure(ROUND_TRIP_MEASURE, { start, end });
  } catch {
    // timings are informative only
  }
  return Math.round(end - start);
}

const PREFERRED_VIDEO = { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30, max: 30 } };

/**
 * Opens the camera, trying the stored devices first and falling back to
 * looser requests. Returns the stream (or null); the last request (video
 * alone) throws its error to the caller.
 * hooks: { status(text), warn(text), log(text) }
 */
export async function acquireStream(mediaDevices, { camera, mic }, hooks = {}) {
  const status = hooks.status ?? (() => {});
  const warn = hooks.warn ?? (() => {});
  const log = hooks.log ?? (() => {});
  const audio = mic ? { deviceId: { ideal: mic } } : true;
  const get = (c) => mediaDevices.getUserMedia(c);
  let stream = null;
  if (camera) {
    try {
      stream = await get({ video: { deviceId: { exact: camera }, ...PREFERRED_VIDEO }, audio });
    } catch {
      warn('Preferred camera failed, falling back to defaults.');
      try {
        stream = await get({ video: { deviceId: { exact: camera } }, audio });
      } catch {
        warn('Preferred camera failed completely, falling back to defaults.');
      }
    }
  }
  if (!stream) {
    log('Trying to access camera with default settings.');
    try {
      stream = await get({ video: { ...PREFERRED_VIDEO }, audio });
    } catch {
      warn('Default camera access failed, falling back to minimal settings.');
    }
  }
  if (!stream) {
    try {
      stream = await get({ video: true, audio: true });
    } catch {
      stream = null;
    }
  }
  if (!stream) {
    status('Starting Camera (no audio)...');
    stream = await get({ video: true });
  }
  return stream ?? null;
}

/** Text shown for a start-up failure. */
export function startupErrorText(err) {
  return 'Error: ' + (err instanceof Error ? err.message : 'Unknown error');
}

/** Status shown when no camera could be opened. */
export const CAMERA_UNAVAILABLE = 'Camera unavailable';

/** The line under "Camera unavailable": what failed and what to do about it. */
export function cameraFailureDetail(err) {
  const what = err instanceof Error && err.message ? `No camera could be opened (${err.message}).` : 'No camera could be opened.';
  return `${what} Check that a camera is connected and that camera access is allowed, or choose another camera in System Settings.`;
}
