// Face overlay at a playback time: frame lookup, interpolation and the
// geometry drawn over the video.

import { frameClock, lastIndexAtOrBefore } from './results.js';

export const MAX_REAL_GAP_S = 0.4;
export const MAX_ASSUMED_GAP_FRAMES = 6;

function lerp(a, b, r) {
  return a + (b - a) * r;
}

function interpolateFace(a, b, r) {
  const landmarks = a.landmarks.map((va, i) => {
    const vb = b.landmarks[i];
    if (va === 0) return vb;
    if (vb === 0) return va;
    return lerp(va, vb, r);
  });
  let landmarkCount = 0;
  for (let i = 0; i < landmarks.length; i += 2) if (landmarks[i] !== 0 || landmarks[i + 1] !== 0) landmarkCount++;
  return {
    ...a,
    faceX: lerp(a.faceX, b.faceX, r),
    faceY: lerp(a.faceY, b.faceY, r),
    faceW: lerp(a.faceW, b.faceW, r),
    faceH: lerp(a.faceH, b.faceH, r),
    gazeYaw: lerp(a.gazeYaw, b.gazeYaw, r),
    gazePitch: lerp(a.gazePitch, b.gazePitch, r),
    landmarks,
    landmarkCount,
  };
}

/**
 * The faces to draw at playback time t (seconds).
 * overlay: { byFrame: Map<frame, faces[]>, frames: sorted frame indexes, times: Map<frame, seconds> | null }
 */
export function facesAt(overlay, t, fps) {
  if (!overlay || !overlay.frames || overlay.frames.length === 0) return [];
  const { frames, byFrame, times } = overlay;
  // Real times are compared in seconds; assumed timing in frames (t x fps).
  const clock = frameClock(times, fps);
  const real = clock.real;
  const timeOf = (f) => (real ? clock.timeOf(f) : f);
  const target = real ? t : t * fps;
  let i = lastIndexAtOrBefore(frames, target, timeOf);
  if (i < 0) i = 0;
  const cur = frames[i];
  const curFaces = byFrame.get(cur) ?? [];
  if (i + 1 >= frames.length) return curFaces;
  const next = frames[i + 1];
  const nextFaces = byFrame.get(next) ?? [];
  if (!curFaces.length || !nextFaces.length) return curFaces;

  const t0 = timeOf(cur);
  const t1 = timeOf(next);
  const gap = t1 - t0;
  const ratio = gap > 0 ? Math.min(1, Math.max(0, (target - t0) / gap)) : 0;
  const tooFar = real ? gap > MAX_REAL_GAP_S : gap > MAX_ASSUMED_GAP_FRAMES;
  if (tooFar) return ratio < 0.5 ? curFaces : nextFaces;

  return curFaces.map((a) => {
    const b = nextFaces.find((f) => sameFace(f, a));
    if (!b || !a.faceValid || !b.faceValid) return a;
    return interpolateFace(a, b, ratio);
  });
}

/**
 * Whether two overlay faces of neighbouring frames are the same face: the
 * same track when the file says (faces without an identity all share id 0),
 * else the same id.
 */
export function sameFace(a, b) {
  if (a.track != null && b.track != null && a.track !== 0 && b.track !== 0) return a.track === b.track;
  return a.id === b.id;
}

/** The subject a face of the overlay belongs to (older records carry only the id). */
export function faceSubject(face) {
  return face.key !== undefined ? face.key : face.id;
}

/** Where a video of vw x vh is drawn inside a box of bw x bh (letter-boxed). */
export function fitContain(vw, vh, bw, bh) {
  if (!(vw > 0) || !(vh > 0) || !(bw > 0) || !(bh > 0)) return { scale: 1, offsetX: 0, offsetY: 0 };
  const scale = Math.min(bw / vw, bh / vh);
  return { scale, offsetX: (bw - vw * scale) / 2, offsetY: (bh - vh * scale) / 2 };
}

/** Mean of the non-zero landmarks from..to (inclusive), or null. */
export function eyeCentre(landmarks, from, to) {
  let sx = 0;
  let sy = 0;
  let n = 0;
  for (let i = from; i <= to; i++) {
    const x = landmarks[2 * i];
    const y = landmarks[2 * i + 1];
    if (x === 0 && y === 0) continue;
    sx += x;
    sy += y;
    n++;
  }
  return n ? { x: sx / n, y: sy / n } : null;
}

/**
 * End point of a gaze line from (x, y): yaw and pitch arrive in degrees and
 * are converted to radians before the sine is taken.
 */
export function gazeEnd(x, y, yawDeg, pitchDeg, length) {
  const yaw = (yawDeg * Math.PI) / 180;
  const pitch = (pitchDeg * Math.PI) / 180;
  return { x: x - Math.sin(yaw) * length, y: y + Math.sin(pitch) * length };
}

export const SUBJECT_COLOR = '#58BEE6';

/** Draws the faces (native video pixels) into a canvas context. */
export function drawOverlay(ctx, faces, { subject, fit, showBox, showLandmarks, showGaze }) {
  const { scale, offsetX, offsetY } = fit;
  const px = (x) => offsetX + x * scale;
  const py = (y) => offsetY + y * scale;
  for (const face of faces) {
    const isSubject = faceSubject(face) === subject;
    const boxColor = isSubject ? SUBJECT_COLOR : 'rgba(255, 255, 255, 0.4)';
    const pointColor = isSubject ? SUBJECT_COLOR : 'rgba(255, 255, 255, 0.2)';
    const lineWidth = isSubject ? 2 : 1;
    const radius = isSubject ? 2 : 1;
    if (showBox && face.faceValid && face.faceW > 0) {
      ctx.strokeStyle = boxColor;
      ctx.lineWidth = lineWidth;
      ctx.beginPath();
      const x = px(face.faceX);
      const y = py(face.faceY);
      const w = face.faceW * scale;
      const h = face.faceH * scale;
      if (ctx.roundRect) ctx.roundRect(x, y, w, h, 4);
      else ctx.rect(x, y, w, h);
      ctx.stroke();
    }
    if (showLandmarks && face.faceValid && face.landmarkCount > 0) {
      ctx.fillStyle = pointColor;
      for (let i = 0; i < face.landmarks.length; i += 2) {
        const x = face.landmarks[i];
        const y = face.landmarks[i + 1];
        if (x === 0 && y === 0) continue;
        ctx.beginPath();
        ctx.arc(px(x), py(y), radius, 0, Math.PI * 2);
        ctx.fill();
      }
    }
    if (isSubject && showGaze && face.gazeValid && face.faceW > 0) {
      const length = (face.faceW * scale) / 2;
      for (const [from, to] of [
        [36, 41],
        [42, 47],
      ]) {
        const c = eyeCentre(face.landmarks, from, to);
        if (!c) continue;
        const cx = px(c.x);
        const cy = py(c.y);
        const end = gazeEnd(cx, cy, face.gazeYaw, face.gazePitch, length);
        ctx.fillStyle = SUBJECT_COLOR;
        ctx.beginPath();
        ctx.arc(cx, cy, 3, 0, Math.PI * 2);
        ctx.fill();
        ctx.strokeStyle = SUBJECT_COLOR;
        ctx.lineWidth = 2.5;
        ctx.beginPath();
        ctx.moveTo(cx, cy);
        ctx.lineTo(end.x, end.y);
        ctx.stroke();
      }
    }
  }
}
