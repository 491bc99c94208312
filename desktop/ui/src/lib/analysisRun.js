// One video through the backend: optional 15-fps copy, analysis into a
// results CSV, frame timestamps, and the results text read back.

import { invoke } from '../platform/adapter.js';
import { REDUCED_FPS, ASSUMED_FPS } from './results.js';
import { MS_PER_FRAME, TICK_MS, estimateProgress, expectedFrames } from './progress.js';
import { stem } from './paths.js';

// File names are limited to 255 bytes: the output name keeps room for ".csv" and a batch's
// "_<n>", so a video with a very long name still gets a results file (its name cut, never
// inside a character).
const MAX_OUTPUT_NAME_BYTES = 240;

export function outputNameFor(path) {
  let name = `analysis_${stem(path) || 'session'}`;
  const bytes = (text) => new TextEncoder().encode(text).length;
  while (bytes(name) > MAX_OUTPUT_NAME_BYTES) name = Array.from(name).slice(0, -1).join('');
  return name;
}

export function targetRate(mode) {
  return mode === 'base15' ? REDUCED_FPS : ASSUMED_FPS;
}

/**
 * path: the source video. meta: { duration, width, height } from the probe.
 * hooks: ensureSdk(), onState(state), onProgress(percent). States in order:
 * 're-encoding' (mode base15), 'analysing', 'loading' (analysis done, results
 * being read back).
 * Resolves { csvPath, text, timestamps, reduced }; rejects with the failing
 * command's error. The re-encoded copy, and only it, is deleted at the end.
 */
export async function analyseVideo(
  path,
  meta,
  { mode = 'original', batchFolder = null, ensureSdk = async () => {}, onState = () => {}, onProgress = () => {}, now = () => Date.now() } = {},
) {
  await ensureSdk();
  let analysed = path;
  let reencoded = null;
  if (mode === 'base15') {
    onState('re-encoding');
    try {
      const copy = await invoke('reencode_video_fps', { inputPath: path, targetFps: REDUCED_FPS });
      if (typeof copy === 'string' && copy) {
        reencoded = copy;
        analysed = copy;
      }
    } catch (e) {
      console.warn('FPS re-encode failed, falling back to original file:', e);
    }
  }
  const rate = targetRate(mode);
  try {
    const csvPath = await invoke('prepare_analysis', {
      fps: reencoded ? REDUCED_FPS : ASSUMED_FPS,
      outputName: outputNameFor(path),
      customDir: batchFolder ?? null,
    });
    onState('analysing');
    const frames = expectedFrames(meta?.duration ?? 0, rate);
    const expectedMs = frames * MS_PER_FRAME;
    const started = now();
    let progress = 0;
    onProgress(0);
    const timer = setInterval(() => {
      progress = estimateProgress(now() - started, expectedMs, progress);
      onProgress(progress);
    }, TICK_MS);
    const timestampsPromise = invoke('extract_frame_timestamps', { videoPath: path }).then(
      (list) => (Array.isArray(list) ? list : null),
      (e) => {
        console.warn('Could not extract real frame timestamps, falling back to assumed-fps timing:', e);
        return null;
      },
    );
    try {
      await invoke('run_video_analysis', { videoPath: analysed });
    } finally {
      clearInterval(timer);
    }
    // The analysis is over: from here on the view says so and that the
    // results are being read, not that the video is still being processed.
    onState('loading');
    onProgress(100);
    const timestamps = await timestampsPromise;
    const text = await invoke('read_text_file', { path: csvPath });
    return { csvPath, text, timestamps, reduced: reencoded !== null };
  } finally {
    if (reencoded !== null && reencoded !== path) {
      invoke('delete_file', { path: reencoded }).catch((e) => console.warn('Could not delete the re-encoded copy:', e));
    }
  }
}
