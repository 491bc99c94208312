// Opening one file in the workspace: a results CSV is read as it is, a video
// is analysed by the backend into a results file that is read back. The rows
// of the file shown stay here (not in the view's state: they are large and
// never drawn as they are).

import { useCallback, useRef } from 'react';
import { fileUrl, invoke } from '../../platform/adapter.js';
import { processingFpsMode } from '../../lib/storage.js';
import { analyseResults, analysedWidth, parseResultsCsv, subjectStatistics, DEFAULT_NATIVE_WIDTH } from '../../lib/results.js';
import { analyseVideo } from '../../lib/analysisRun.js';
import { probeVideo } from '../../lib/media.js';
import { baseName, isCsvPath } from '../../lib/paths.js';

export const RESULTS_DELAY_MS = 600;

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export function useVideoAnalysis(state, { stored, alive, generation, isCurrent, dispatch }) {
  const sdkReady = useRef(false);
  const rows = useRef({ rows: [], fields: [] });
  const timing = useRef({ duration: stored?.stats?.duration ?? 0 });

  const ensureSdk = useCallback(async () => {
    if (sdkReady.current) return;
    await invoke('initialize_sdk');
    sdkReady.current = true;
  }, []);

  /** Shows the results-file text (or its parsed rows); false when it holds no rows. */
  const applyParsed = useCallback(
    (text, { url, duration, width, timestamps, reducedRate, selected }) => {
      const parsed = typeof text === 'string' ? parseResultsCsv(text) : text;
      if (!parsed.rows.length) return false;
      rows.current = parsed;
      timing.current = { duration: duration > 0 ? duration : 0 };
      const analysis = analyseResults(parsed.rows, {
        selected,
        videoDuration: duration > 0 ? duration : 0,
        nativeWidth: width,
        videoUrl: url,
        timestamps,
        reducedRate,
      });
      dispatch({ type: 'resultsLoaded', analysis, duration, url });
      return true;
    },
    [dispatch],
  );

  const clearData = useCallback(() => {
    rows.current = { rows: [], fields: [] };
    timing.current = { duration: 0 };
  }, []);

  function selectSubject(id) {
    const result = subjectStatistics(rows.current.rows, id, { videoDuration: timing.current.duration, videoUrl: state.videoUrl, times: state.overlay.times });
    dispatch({ type: 'subjectSelected', subject: id, result });
  }

  async function loadCsvFile(path, gen) {
    const text = await invoke('read_text_file', { path });
    if (!isCurrent(gen)) return;
    dispatch({ type: 'csvOpened', path });
    applyParsed(text, { url: null, duration: 0, width: DEFAULT_NATIVE_WIDTH, timestamps: null, reducedRate: false, selected: null });
    dispatch({ type: 'mediaShown' });
  }

  async function analyseOne(path, gen, { batch = false, folder = null, onProgress } = {}) {
    const url = fileUrl(path);
    const meta = await probeVideo(url);
    if (!isCurrent(gen)) return null;
    const result = await analyseVideo(path, meta, {
      mode: processingFpsMode(),
      batchFolder: batch ? folder : null,
      ensureSdk,
      onState: (s) => isCurrent(gen) && dispatch({ type: 'processingState', state: s }),
      onProgress: (progress) => {
        if (!isCurrent(gen)) return;
        if (batch) onProgress?.(progress);
        else dispatch({ type: 'processingProgress', progress });
      },
    });
    if (!isCurrent(gen)) return null;
    const parsed = parseResultsCsv(result.text);
    // A video the web view could not read (an AVI, a codec it lacks) has no probed size: the
    // frames were analysed at its own width (up to 1280), which then places the face boxes,
    // never the assumed 1920.
    const width = meta.probed === false ? (analysedWidth(parsed.rows) ?? meta.width) : meta.width;
    dispatch({ type: 'videoAnalysed', path, url, csvPath: result.csvPath, width, reduced: result.reduced });
    if (!batch) {
      await sleep(RESULTS_DELAY_MS);
      if (!isCurrent(gen)) return null;
    }
    applyParsed(parsed, { url, duration: meta.duration, width, timestamps: result.timestamps, reducedRate: result.reduced, selected: null });
    dispatch({ type: 'mediaShown' });
    return result;
  }

  /** Asks for one file and shows it; `reset` empties the workspace first. */
  async function openSingle(reset) {
    let path;
    try {
      path = await invoke('select_analysis_file');
    } catch (e) {
      console.error('File selection failed:', e);
      return;
    }
    if (!path || !alive.current) return;
    reset();
    const gen = generation.current;
    dispatch({ type: 'fileNamed', name: baseName(path) });
    if (isCsvPath(path)) {
      try {
        await loadCsvFile(path, gen);
      } catch (e) {
        console.error('CSV load failed:', e);
        if (isCurrent(gen)) window.alert(`Could not read the CSV file: ${e}`);
      }
      return;
    }
    dispatch({ type: 'processing', state: 'preparing' });
    try {
      await analyseOne(path, gen);
    } catch (e) {
      console.error('SDK Error:', e);
      if (isCurrent(gen)) window.alert(`Analysis failed: ${e}`);
    } finally {
      if (isCurrent(gen)) dispatch({ type: 'processingEnded' });
    }
  }

  return { rows, applyParsed, clearData, selectSubject, loadCsvFile, analyseOne, openSingle };
}
