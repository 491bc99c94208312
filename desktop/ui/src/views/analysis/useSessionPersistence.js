// The workspace in session storage: what it starts from, the delayed write of
// its results after they change, and reading the results file again when the
// view is shown anew (the overlay is not kept in storage).

import { useCallback, useEffect, useRef } from 'react';
import { fileUrl, invoke } from '../../platform/adapter.js';
import { SESSION, pageLeaving, readJson } from '../../lib/storage.js';
import { DEFAULT_NATIVE_WIDTH } from '../../lib/results.js';
import { isCsvPath } from '../../lib/paths.js';
import { NO_MEDIA } from './workspaceState.js';

export const PERSIST_DELAY_MS = 1500;

/** What the workspace left in session storage the last time it was shown. */
export function readStoredSession() {
  const ss = window.sessionStorage;
  const stats = readJson(ss, SESSION.stats, null);
  const chartData = readJson(ss, SESSION.chartData, []);
  const width = Number(ss.getItem(SESSION.nativeVideoWidth));
  const selected = ss.getItem(SESSION.selectedSubjectId);
  const selectedNum = selected === null || selected === '' ? null : Number(selected);
  const filePath = ss.getItem(SESSION.currentFilePath) || null;
  return {
    stats: stats && typeof stats === 'object' ? stats : null,
    chartData: Array.isArray(chartData) ? chartData : [],
    fileName: ss.getItem(SESSION.filename) ?? NO_MEDIA,
    csvPath: ss.getItem(SESSION.rawCsvPath) || null,
    filePath,
    videoUrl: filePath && !isCsvPath(filePath) ? fileUrl(filePath) : null,
    nativeWidth: Number.isFinite(width) && width > 0 ? width : DEFAULT_NATIVE_WIDTH,
    reduced: ss.getItem(SESSION.analyzedAtReducedFps) === '1',
    subject: Number.isFinite(selectedNum) ? selectedNum : null,
  };
}

/**
 * Keeps the results in session storage 1.5 s after they last changed (a write
 * still pending when the view goes is made then), and on mount reads the
 * stored results file again. Returns cancelPending, which drops a pending
 * write (the workspace is being reset).
 */
export function useSessionPersistence(state, { stored, alive, generation, isCurrent, dispatch, applyParsed }) {
  const pending = useRef(null);
  const { stats, chartData, fileName, csvPath, nativeWidth, subject, filePath, reduced } = state;

  useEffect(() => {
    if (!stats) return undefined;
    const write = () => {
      if (pageLeaving()) return;
      const ss = window.sessionStorage;
      ss.setItem(SESSION.stats, JSON.stringify(stats));
      ss.setItem(SESSION.chartData, JSON.stringify(chartData));
      ss.setItem(SESSION.filename, fileName);
      if (csvPath) ss.setItem(SESSION.rawCsvPath, csvPath);
      ss.setItem(SESSION.nativeVideoWidth, String(nativeWidth));
      if (subject !== null) ss.setItem(SESSION.selectedSubjectId, String(subject));
      if (filePath) ss.setItem(SESSION.currentFilePath, filePath);
      ss.setItem(SESSION.analyzedAtReducedFps, reduced ? '1' : '0');
    };
    pending.current = write;
    const timer = setTimeout(() => {
      pending.current = null;
      if (alive.current) write();
    }, PERSIST_DELAY_MS);
    return () => clearTimeout(timer);
  }, [stats, chartData, fileName, csvPath, nativeWidth, subject, filePath, reduced, alive]);

  // The view goes: a write still waiting is made now.
  useEffect(
    () => () => {
      if (pending.current) {
        pending.current();
        pending.current = null;
      }
    },
    [],
  );

  // Shown again with results but no overlay: read the results file anew. Runs
  // once, for the state the view was mounted with.
  const mounted = useRef(state);
  useEffect(() => {
    const { mediaLoaded, overlay, csvPath: path, filePath: video, videoUrl, nativeWidth: width, reduced: reducedRate, subject: selected } = mounted.current;
    if (!(mediaLoaded && overlay.frames.length === 0 && path)) return;
    const gen = generation.current;
    dispatch({ type: 'syncing', on: true });
    (async () => {
      try {
        const text = await invoke('read_text_file', { path });
        let timestamps = null;
        if (video) {
          try {
            const list = await invoke('extract_frame_timestamps', { videoPath: video });
            timestamps = Array.isArray(list) ? list : null;
          } catch (e) {
            console.warn('Could not re-extract real frame timestamps on restore, falling back to assumed-fps timing:', e);
          }
        }
        if (!isCurrent(gen)) return;
        const duration = video ? (stored.stats?.duration ?? 0) : 0;
        applyParsed(text, { url: videoUrl, duration, width, timestamps, reducedRate, selected });
      } catch (e) {
        console.error('Could not restore the session:', e);
      } finally {
        if (isCurrent(gen)) dispatch({ type: 'syncing', on: false });
      }
    })();
  }, [stored, generation, isCurrent, dispatch, applyParsed]);

  const cancelPending = useCallback(() => {
    pending.current = null;
  }, []);
  return { cancelPending };
}
