// Cutting a time range of the results into its own CSV.

import { COL, frameClock, num, rowsToCsv } from './results.js';

export const MIN_SPLICE_GAP = 0.5;
export const NUDGE_STEP = 0.1;

/**
 * Inclusive frame range of [start, end] seconds: by the video's real frame
 * times when `times` holds them (realFrameTimes), else at fps (30 when unknown).
 */
export function spliceFrameRange(start, end, fps, times = null) {
  return frameClock(times, fps).frameRange(start, end);
}

export function spliceName(start, end) {
  return `splice_${start.toFixed(1)}s_to_${end.toFixed(1)}s.csv`;
}

/** The rows of every face inside the range, written back to CSV text. */
export function spliceCsv(rows, fields, start, end, fps, times = null) {
  const { from, to } = spliceFrameRange(start, end, fps, times);
  const kept = rows.filter((r) => {
    const f = num(r[COL.frameIndex]);
    return f >= from && f <= to;
  });
  return { rows: kept.length, from, to, csv: kept.length ? rowsToCsv(kept, fields) : '' };
}

/** Orders a pair of clicked points (IN first). */
export function orderRange(a, b) {
  return a <= b ? [a, b] : [b, a];
}

/** Label of the selection: "<length>s selected · <frames> frames". */
export function selectionLabel(start, end, duration, frameCount) {
  const length = end - start;
  const frames = duration > 0 ? Math.round((length / duration) * frameCount) : 0;
  return `${length.toFixed(1)}s selected · ${frames} frames`;
}

function clamp(x, lo, hi) {
  return Math.min(hi, Math.max(lo, x));
}

/** Moves the IN handle, keeping at least the minimum gap before OUT. */
export function moveIn(t, out, _duration) {
  return clamp(t, 0, Math.max(0, out - MIN_SPLICE_GAP));
}

/** Moves the OUT handle, keeping at least the minimum gap after IN. */
export function moveOut(t, inPoint, duration) {
  return clamp(t, Math.min(duration, inPoint + MIN_SPLICE_GAP), duration);
}

/** Drags the whole range by delta seconds inside [0, duration]. */
export function moveRange(start, end, delta, duration) {
  const length = end - start;
  const s = clamp(start + delta, 0, Math.max(0, duration - length));
  return [s, s + length];
}
