// Progress estimate of a running analysis (updated every 250 ms).

export const MS_PER_FRAME = 110;
export const TICK_MS = 250;

/** Frames the analysis is expected to process, or 0 when the duration is unknown. */
export function expectedFrames(duration, targetFps) {
  return duration > 0 ? Math.max(1, Math.ceil(duration * targetFps)) : 0;
}

/** Frames a queued file adds to the batch total. */
export function batchFrames(duration, targetFps) {
  return duration > 0 ? Math.ceil(duration * targetFps) : 0;
}

/**
 * Estimated percent after `elapsedMs`: linear to 95 % over the expected time,
 * or 85 × (1 − e^(−t / 60 s)) when the duration is unknown. Never decreases
 * below `previous`.
 */
export function estimateProgress(elapsedMs, expectedMs, previous = 0) {
  const p = expectedMs > 0 ? Math.min((elapsedMs / expectedMs) * 95, 95) : 85 * (1 - Math.exp(-elapsedMs / 60000));
  return Math.max(previous, p);
}

/** Total batch progress: finished frames plus the running file's share, at most 99 %. */
export function batchTotal(finishedFrames, progress, fileFrames, allFrames) {
  if (!(allFrames > 0)) return 0;
  return Math.min(((finishedFrames + (progress / 100) * fileFrames) / allFrames) * 100, 99);
}
