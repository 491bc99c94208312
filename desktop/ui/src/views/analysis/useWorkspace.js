// Everything the analysis workspace does, for its view: the state (one
// reducer), opening a file, the batch queue, session storage, playback and
// the exports. The view lays out what this returns.

import { useCallback, useEffect, useMemo, useReducer, useRef } from 'react';
import { invoke, clearSessionStorage } from '../../platform/adapter.js';
import { printView } from '../../lib/print.js';
import { spliceCsv, spliceName } from '../../lib/splice.js';
import { initialWorkspace, workspaceReducer } from './workspaceState.js';
import { readStoredSession, useSessionPersistence } from './useSessionPersistence.js';
import { useVideoAnalysis } from './useVideoAnalysis.js';
import { useBatchQueue } from './useBatchQueue.js';
import { usePlayback, useSubjectFace } from './usePlayback.js';

export function useWorkspace() {
  const stored = useMemo(readStoredSession, []);
  const [state, dispatch] = useReducer(workspaceReducer, stored, initialWorkspace);
  // Work started for one workspace (a file, a batch) is dropped once the view
  // is gone or the workspace was reset since: it carries its generation.
  const alive = useRef(true);
  const generation = useRef(0);
  const isCurrent = useCallback((gen) => alive.current && gen === generation.current, []);
  const run = { stored, alive, generation, isCurrent, dispatch };

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      // A counter, not an element: the cleanup is meant to move it on.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      generation.current++;
      invoke('abort_sdk_processing').catch((e) => console.error('Failed to abort SDK on unmount:', e));
    };
  }, []);

  const analysis = useVideoAnalysis(state, run);
  const { cancelPending } = useSessionPersistence(state, { ...run, applyParsed: analysis.applyParsed });
  const batch = useBatchQueue(state, run, analysis);
  const fps = state.stats?.fps > 0 ? state.stats.fps : 30;
  const playback = usePlayback(state, dispatch, fps);
  useSubjectFace(state, run, fps);

  const { clearData } = analysis;
  const reset = useCallback(() => {
    generation.current++;
    cancelPending();
    clearSessionStorage();
    clearData();
    dispatch({ type: 'reset' });
  }, [cancelPending, clearData]);

  function exportPdf() {
    dispatch({ type: 'allPanelsShown' });
    printView().catch((e) => console.error('Printing failed:', e));
  }

  async function exportCsv() {
    try {
      await invoke('save_session_permanently', { tempPath: state.csvPath });
    } catch (e) {
      console.error('CSV Export Error:', e);
    }
  }

  async function exportSplice(start, end) {
    const { rows, fields } = analysis.rows.current;
    // The range is of the video's time: rows are picked by their frames' real times where known.
    const cut = spliceCsv(rows, fields, start, end, fps, state.overlay.times);
    if (!cut.rows) {
      window.alert('No data in selected range.');
      return;
    }
    dispatch({ type: 'spliceBusy', busy: true });
    try {
      await invoke('save_spliced_csv', { csvContent: cut.csv, suggestedName: spliceName(start, end) });
      if (!alive.current) return;
      window.alert(`Splice saved: ${cut.rows} frames (${(end - start).toFixed(1)}s)`);
      dispatch({ type: 'spliceClosed' });
    } catch (e) {
      console.error('Splice failed:', e);
    } finally {
      if (alive.current) dispatch({ type: 'spliceBusy', busy: false });
    }
  }

  return {
    state,
    dispatch,
    fps,
    batch: batch.view,
    playback,
    actions: {
      reset,
      openSingle: () => analysis.openSingle(reset),
      openBulk: batch.openBulk,
      dismissBatch: batch.dismiss,
      selectSubject: analysis.selectSubject,
      exportPdf,
      exportCsv,
      exportSplice,
    },
  };
}
