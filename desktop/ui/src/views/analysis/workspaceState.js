// The analysis workspace's state and every change to it. The view and its
// hooks (video analysis, batch queue, session persistence) change it only by
// dispatching these actions, so each change is one named step.

import { DEFAULT_NATIVE_WIDTH, emptyStats } from '../../lib/results.js';

export const NO_MEDIA = 'No Media Uploaded';
export const EMPTY_OVERLAY = Object.freeze({ byFrame: new Map(), frames: [], times: null });

/** The panels and overlay layers the toolbar toggles, in toolbar order. */
export const PANEL_KEYS = ['emotionGraph', 'vaGraph', 'emotionMap', 'distribution', 'summary', 'transitions', 'metrics', 'box', 'landmarks', 'gaze'];
export const ALL_PANELS = Object.freeze(Object.fromEntries(PANEL_KEYS.map((k) => [k, true])));

const IDLE = Object.freeze({ state: 'idle', progress: 0 });
const NO_BATCH = Object.freeze({ queue: [], folder: null, busy: false, finishedFrames: 0, allFrames: 0 });

/** The workspace with nothing loaded. */
export function emptyWorkspace() {
  return {
    fileName: NO_MEDIA,
    stats: null,
    chartData: [],
    mapSeries: [],
    subjects: [],
    subject: null,
    overlay: EMPTY_OVERLAY,
    csvPath: null,
    filePath: null,
    nativeWidth: DEFAULT_NATIVE_WIDTH,
    reduced: false,
    mediaLoaded: false,
    videoUrl: null,
    syncing: false,
    proc: IDLE,
    time: 0,
    panels: ALL_PANELS,
    spliceOpen: false,
    spliceBusy: false,
    faceImage: null,
    streamPlaying: false,
    // What the file says about its faces (none found, none identified) and
    // why the selected subject has no identity.
    finding: null,
    note: null,
    batch: NO_BATCH,
  };
}

/** The workspace as the session left it (see useSessionPersistence's readStoredSession). */
export function initialWorkspace(stored) {
  if (!stored) return emptyWorkspace();
  return {
    ...emptyWorkspace(),
    fileName: stored.fileName,
    stats: stored.stats,
    chartData: stored.chartData,
    subjects: stored.subject !== null ? [stored.subject] : [],
    subject: stored.subject,
    csvPath: stored.csvPath,
    filePath: stored.filePath,
    nativeWidth: stored.nativeWidth,
    reduced: stored.reduced,
    mediaLoaded: stored.stats !== null,
    videoUrl: stored.videoUrl,
  };
}

function withBatch(state, patch) {
  return { ...state, batch: { ...state.batch, ...patch } };
}

export function workspaceReducer(state, action) {
  switch (action.type) {
    // Everything goes but the panel choice and a splice still being saved.
    case 'reset':
      return { ...emptyWorkspace(), panels: state.panels, spliceBusy: state.spliceBusy };
    case 'fileNamed':
      return { ...state, fileName: action.name };

    // ---- results
    case 'resultsLoaded': {
      const { analysis: a, duration, url } = action;
      return {
        ...state,
        subjects: a.subjects,
        subject: a.subject,
        overlay: a.overlay,
        stats: a.stats ?? { ...emptyStats(), fps: a.fps, duration: duration > 0 ? duration : 0, videoUrl: url },
        chartData: a.chartData,
        mapSeries: a.mapSeries,
        finding: a.finding,
        note: a.note,
      };
    }
    case 'subjectSelected': {
      const r = action.result;
      const next = { ...state, subject: action.subject };
      return r ? { ...next, stats: r.stats, chartData: r.chartData, mapSeries: r.mapSeries, note: r.note } : next;
    }
    case 'csvOpened':
      return { ...state, csvPath: action.path, filePath: null, videoUrl: null };
    case 'videoAnalysed':
      return { ...state, reduced: action.reduced, csvPath: action.csvPath, filePath: action.path, nativeWidth: action.width, videoUrl: action.url };
    case 'mediaShown':
      return { ...state, mediaLoaded: true };
    case 'syncing':
      return { ...state, syncing: action.on };

    // ---- the processing overlay
    case 'processing':
      return { ...state, proc: { state: action.state, progress: 0 } };
    case 'processingState':
      return { ...state, proc: { ...state.proc, state: action.state } };
    case 'processingProgress':
      return { ...state, proc: { ...state.proc, progress: action.progress } };
    case 'processingEnded':
      return { ...state, proc: IDLE };

    // ---- playback
    case 'timeSet':
      return { ...state, time: action.time };
    case 'streamPlaying':
      return { ...state, streamPlaying: action.playing };
    case 'streamRestarted':
      return { ...state, time: 0, streamPlaying: true };
    // The data stream's clock: it stops at the end of the session.
    case 'streamTicked': {
      const duration = state.stats?.duration ?? 0;
      const next = state.time + action.seconds;
      return next >= duration ? { ...state, time: duration, streamPlaying: false } : { ...state, time: next };
    }

    // ---- panels, splicing, the subject's face
    case 'panelToggled':
      return { ...state, panels: { ...state.panels, [action.key]: !state.panels[action.key] } };
    case 'allPanelsShown':
      return { ...state, panels: ALL_PANELS };
    case 'spliceToggled':
      return { ...state, spliceOpen: !state.spliceOpen };
    case 'spliceClosed':
      return { ...state, spliceOpen: false };
    case 'spliceBusy':
      return { ...state, spliceBusy: action.busy };
    case 'faceImage':
      return { ...state, faceImage: action.url };

    // ---- the batch queue
    case 'batchQueued':
      return withBatch(state, { queue: action.entries, folder: action.folder, finishedFrames: 0, allFrames: action.allFrames });
    case 'batchEntryChanged':
      return withBatch(state, { queue: state.batch.queue.map((e) => (e.path === action.path ? { ...e, ...action.patch } : e)) });
    case 'batchBusy':
      return withBatch(state, { busy: action.busy });
    case 'batchFileFinished':
      return withBatch(state, { finishedFrames: state.batch.finishedFrames + action.frames });
    case 'batchDismissed':
      return withBatch(state, { queue: [], finishedFrames: 0, allFrames: 0 });

    default:
      throw new Error(`Unknown workspace action: ${action.type}`);
  }
}
