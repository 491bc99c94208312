// Bulk processing: the files picked are queued and analysed one at a time
// into an export folder (results CSVs are read as they are), with a rest
// between files; the queue's progress counts frames, not files.

import { useEffect } from 'react';
import { fileUrl, invoke } from '../../platform/adapter.js';
import { processingFpsMode } from '../../lib/storage.js';
import { targetRate } from '../../lib/analysisRun.js';
import { batchFrames, batchTotal } from '../../lib/progress.js';
import { probeVideo } from '../../lib/media.js';
import { baseName, isCsvPath } from '../../lib/paths.js';

export const BATCH_REST_MS = 1000;

const ended = (e) => e.status === 'done' || e.status === 'error';

/** What the view shows of a batch: whether one runs or has finished, the running entry and the whole batch's percentage. */
export function batchView(batch, rate) {
  const { queue, busy, finishedFrames, allFrames } = batch;
  const runningEntry = queue.find((e) => e.status === 'processing') ?? null;
  return {
    running: runningEntry !== null,
    finished: queue.length > 0 && queue.every(ended) && queue.some((e) => e.status === 'done') && !busy,
    runningEntry,
    percent: runningEntry ? batchTotal(finishedFrames, runningEntry.progress, batchFrames(runningEntry.duration, rate), allFrames) : 0,
    finishedCount: queue.filter(ended).length,
  };
}

export function useBatchQueue(state, { alive, generation, isCurrent, dispatch }, { loadCsvFile, analyseOne }) {
  const { queue, busy, folder } = state.batch;

  async function openBulk() {
    let paths;
    try {
      paths = await invoke('select_multiple_files');
    } catch (e) {
      console.error('File selection failed:', e);
      return;
    }
    if (!Array.isArray(paths) || paths.length === 0 || !alive.current) return;
    let exportFolder;
    try {
      exportFolder = await invoke('get_bulk_output_folder');
    } catch (e) {
      console.error('Could not create the export folder:', e);
      window.alert(`Bulk processing failed: ${e}`);
      return;
    }
    const rate = targetRate(processingFpsMode());
    const entries = [];
    for (const path of paths) {
      const duration = isCsvPath(path) ? 0 : (await probeVideo(fileUrl(path))).duration;
      entries.push({ path, name: baseName(path), status: 'pending', progress: 0, duration });
    }
    if (!alive.current) return;
    dispatch({ type: 'batchQueued', folder: exportFolder, entries, allFrames: entries.reduce((s, e) => s + batchFrames(e.duration, rate), 0) });
  }

  // The next pending file, whenever none is being processed.
  useEffect(() => {
    if (busy) return;
    const next = queue.find((e) => e.status === 'pending');
    if (!next) return;
    const gen = generation.current;
    const update = (patch) => dispatch({ type: 'batchEntryChanged', path: next.path, patch });
    dispatch({ type: 'batchBusy', busy: true });
    update({ status: 'processing', progress: 0 });
    (async () => {
      const rate = targetRate(processingFpsMode());
      try {
        dispatch({ type: 'fileNamed', name: next.name });
        if (isCsvPath(next.path)) {
          await loadCsvFile(next.path, gen);
        } else {
          dispatch({ type: 'processing', state: 'preparing' });
          await analyseOne(next.path, gen, { batch: true, folder, onProgress: (p) => update({ progress: p }) });
        }
        if (!isCurrent(gen)) return;
        dispatch({ type: 'batchFileFinished', frames: batchFrames(next.duration, rate) });
        update({ status: 'done', progress: 100 });
      } catch (e) {
        console.error('SDK Error:', e);
        if (isCurrent(gen)) update({ status: 'error' });
      } finally {
        if (isCurrent(gen)) {
          dispatch({ type: 'processingEnded' });
          setTimeout(() => isCurrent(gen) && dispatch({ type: 'batchBusy', busy: false }), BATCH_REST_MS);
        }
      }
    })();
    // Started by the queue and the rest between files only; the file
    // functions of the render that starts a file serve that file.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [queue, busy]);

  return { openBulk, view: batchView(state.batch, targetRate(processingFpsMode())), dismiss: () => dispatch({ type: 'batchDismissed' }) };
}
