// The analysis workspace's reducer: each action's change, from a workspace
// that has a file shown and a batch under way.
import { describe, expect, it } from 'vitest';
import { ALL_PANELS, EMPTY_OVERLAY, NO_MEDIA, emptyWorkspace, initialWorkspace, workspaceReducer } from '../../src/views/analysis/workspaceState.js';

const entry = (path, status = 'pending') => ({ path, name: path, status, progress: 0, duration: 4 });

function shown() {
  return {
    ...emptyWorkspace(),
    fileName: 'clip.mp4',
    stats: { fps: 30, duration: 4, frameCount: 120 },
    chartData: [{ timestamp: 0 }],
    mapSeries: [{ timestamp: 0, valence: 50, arousal: 50 }],
    subjects: [1, 2],
    subject: 1,
    overlay: { byFrame: new Map([[0, []]]), frames: [0], times: null },
    csvPath: '/data/a.csv',
    filePath: '/v/clip.mp4',
    nativeWidth: 640,
    reduced: true,
    mediaLoaded: false, // shown by the next step
    videoUrl: '/asset?path=clip',
    syncing: true,
    proc: { state: 'analysing', progress: 40 },
    time: 1.5,
    panels: { ...ALL_PANELS, gaze: false },
    spliceOpen: true,
    spliceBusy: true,
    faceImage: '/asset?path=face',
    streamPlaying: true,
    finding: { kind: 'x' },
    note: 'n',
    batch: { queue: [entry('/a.mp4', 'done'), entry('/b.mp4', 'processing')], folder: '/out', busy: true, finishedFrames: 120, allFrames: 240 },
  };
}

const analysis = {
  subjects: [3],
  subject: 3,
  overlay: { byFrame: new Map(), frames: [1], times: null },
  stats: { fps: 15, duration: 2 },
  chartData: [{ timestamp: 1 }],
  mapSeries: [],
  finding: null,
  note: 'no identity',
  fps: 15,
};

describe('workspace reducer', () => {
  // [action, the fields it changes (every other field stays as it was)]
  it.each([
    [{ type: 'fileNamed', name: 'b.csv' }, { fileName: 'b.csv' }],
    [
      { type: 'resultsLoaded', analysis, duration: 2, url: '/u' },
      { subjects: [3], subject: 3, overlay: analysis.overlay, stats: analysis.stats, chartData: analysis.chartData, mapSeries: [], finding: null, note: 'no identity' },
    ],
    [
      { type: 'subjectSelected', subject: 2, result: { stats: { fps: 1 }, chartData: [], mapSeries: [], note: null } },
      { subject: 2, stats: { fps: 1 }, chartData: [], mapSeries: [], note: null },
    ],
    [{ type: 'subjectSelected', subject: 2, result: null }, { subject: 2 }],
    [
      { type: 'csvOpened', path: '/d/b.csv' },
      { csvPath: '/d/b.csv', filePath: null, videoUrl: null },
    ],
    [
      { type: 'videoAnalysed', path: '/v/b.mp4', url: '/u/b', csvPath: '/d/b.csv', width: 1920, reduced: false },
      { filePath: '/v/b.mp4', videoUrl: '/u/b', csvPath: '/d/b.csv', nativeWidth: 1920, reduced: false },
    ],
    [{ type: 'mediaShown' }, { mediaLoaded: true }],
    [{ type: 'syncing', on: false }, { syncing: false }],
    [{ type: 'processing', state: 'preparing' }, { proc: { state: 'preparing', progress: 0 } }],
    [{ type: 'processingState', state: 'loading' }, { proc: { state: 'loading', progress: 40 } }],
    [{ type: 'processingProgress', progress: 55 }, { proc: { state: 'analysing', progress: 55 } }],
    [{ type: 'processingEnded' }, { proc: { state: 'idle', progress: 0 } }],
    [{ type: 'timeSet', time: 3 }, { time: 3 }],
    [{ type: 'streamPlaying', playing: false }, { streamPlaying: false }],
    [{ type: 'streamRestarted' }, { time: 0, streamPlaying: true }],
    [{ type: 'streamTicked', seconds: 0.5 }, { time: 2 }],
    [
      { type: 'streamTicked', seconds: 2.5 },
      { time: 4, streamPlaying: false },
    ],
    [{ type: 'panelToggled', key: 'gaze' }, { panels: ALL_PANELS }],
    [{ type: 'panelToggled', key: 'box' }, { panels: { ...ALL_PANELS, gaze: false, box: false } }],
    [{ type: 'allPanelsShown' }, { panels: ALL_PANELS }],
    [{ type: 'spliceToggled' }, { spliceOpen: false }],
    [{ type: 'spliceClosed' }, { spliceOpen: false }],
    [{ type: 'spliceBusy', busy: false }, { spliceBusy: false }],
    [{ type: 'faceImage', url: null }, { faceImage: null }],
    [
      { type: 'batchQueued', folder: '/out2', entries: [entry('/c.mp4')], allFrames: 60 },
      { batch: { queue: [entry('/c.mp4')], folder: '/out2', busy: true, finishedFrames: 0, allFrames: 60 } },
    ],
    [
      { type: 'batchEntryChanged', path: '/b.mp4', patch: { status: 'done', progress: 100 } },
      { batch: { queue: [entry('/a.mp4', 'done'), { ...entry('/b.mp4', 'done'), progress: 100 }], folder: '/out', busy: true, finishedFrames: 120, allFrames: 240 } },
    ],
    [{ type: 'batchBusy', busy: false }, { batch: { ...shown().batch, busy: false } }],
    [{ type: 'batchFileFinished', frames: 60 }, { batch: { ...shown().batch, finishedFrames: 180 } }],
    [{ type: 'batchDismissed' }, { batch: { queue: [], folder: '/out', busy: true, finishedFrames: 0, allFrames: 0 } }],
  ])('%j', (action, changed) => {
    const before = shown();
    const after = workspaceReducer(before, action);
    expect(after).toEqual({ ...shown(), ...changed });
    expect(before).toEqual(shown()); // the state it was given is left as it was
  });

  it('the data stream clock stops at the end of a session without statistics at once', () => {
    const after = workspaceReducer({ ...emptyWorkspace(), streamPlaying: true }, { type: 'streamTicked', seconds: 0.1 });
    expect(after).toMatchObject({ time: 0, streamPlaying: false });
  });

  it('reset empties everything but the panel choice and a splice still being saved', () => {
    const after = workspaceReducer(shown(), { type: 'reset' });
    expect(after).toEqual({ ...emptyWorkspace(), panels: shown().panels, spliceBusy: true });
    expect(after).toMatchObject({ fileName: NO_MEDIA, overlay: EMPTY_OVERLAY, mediaLoaded: false, proc: { state: 'idle', progress: 0 } });
    expect(after.batch).toEqual({ queue: [], folder: null, busy: false, finishedFrames: 0, allFrames: 0 });
  });

  it('refuses an action it does not know', () => {
    expect(() => workspaceReducer(shown(), { type: 'nonsense' })).toThrow('Unknown workspace action: nonsense');
  });
});

describe('initial workspace', () => {
  it.each([
    ['nothing stored', null, emptyWorkspace()],
    [
      'a stored session shows its results and subject',
      { stats: { fps: 30 }, chartData: [1], fileName: 'a.mp4', csvPath: '/a.csv', filePath: '/a.mp4', videoUrl: '/u', nativeWidth: 640, reduced: true, subject: 2 },
      {
        ...emptyWorkspace(),
        stats: { fps: 30 },
        chartData: [1],
        fileName: 'a.mp4',
        csvPath: '/a.csv',
        filePath: '/a.mp4',
        videoUrl: '/u',
        nativeWidth: 640,
        reduced: true,
        subject: 2,
        subjects: [2],
        mediaLoaded: true,
      },
    ],
    [
      'a session without results shows nothing',
      { stats: null, chartData: [], fileName: NO_MEDIA, csvPath: null, filePath: null, videoUrl: null, nativeWidth: 1920, reduced: false, subject: null },
      emptyWorkspace(),
    ],
  ])('%s', (_, stored, want) => {
    expect(initialWorkspace(stored)).toEqual(want);
  });
});
