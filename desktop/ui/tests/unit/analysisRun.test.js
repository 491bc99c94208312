import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls = [];
let answers = {};
vi.mock('../../src/platform/adapter.js', () => ({
  invoke: vi.fn(async (cmd, args) => {
    calls.push([cmd, args]);
    const a = answers[cmd];
    if (a instanceof Error) throw a.message;
    return typeof a === 'function' ? a(args) : a;
  }),
}));

const { analyseVideo, outputNameFor } = await import('../../src/lib/analysisRun.js');

function names() {
  return calls.map(([c]) => c);
}

beforeEach(() => {
  calls.length = 0;
  answers = {
    reencode_video_fps: '/local/reencoded/clip_15fps.mp4',
    prepare_analysis: '/data/analysis_clip.csv',
    extract_frame_timestamps: [0, 0.033],
    run_video_analysis: null,
    read_text_file: 'Frame Index\n0\n',
    delete_file: null,
  };
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('analysing one video', () => {
  it('at the original rate analyses the source and deletes nothing', async () => {
    const r = await analyseVideo('/videos/clip.mp4', { duration: 2 }, { mode: 'original' });
    expect(names()).toEqual(['prepare_analysis', 'extract_frame_timestamps', 'run_video_analysis', 'read_text_file']);
    expect(calls[0][1]).toEqual({ fps: 30, outputName: 'analysis_clip', customDir: null });
    expect(calls[2][1]).toEqual({ videoPath: '/videos/clip.mp4' });
    expect(r).toEqual({ csvPath: '/data/analysis_clip.csv', text: 'Frame Index\n0\n', timestamps: [0, 0.033], reduced: false });
  });

  it('at 15 fps analyses the re-encoded copy, takes timestamps of the source and deletes only the copy', async () => {
    const r = await analyseVideo('/videos/clip.mp4', { duration: 2 }, { mode: 'base15', batchFolder: '/exports' });
    await Promise.resolve();
    expect(calls.find(([c]) => c === 'reencode_video_fps')[1]).toEqual({ inputPath: '/videos/clip.mp4', targetFps: 15 });
    expect(calls.find(([c]) => c === 'prepare_analysis')[1]).toEqual({ fps: 15, outputName: 'analysis_clip', customDir: '/exports' });
    expect(calls.find(([c]) => c === 'extract_frame_timestamps')[1]).toEqual({ videoPath: '/videos/clip.mp4' });
    expect(calls.find(([c]) => c === 'run_video_analysis')[1]).toEqual({ videoPath: '/local/reencoded/clip_15fps.mp4' });
    expect(calls.filter(([c]) => c === 'delete_file')).toEqual([['delete_file', { path: '/local/reencoded/clip_15fps.mp4' }]]);
    expect(r.reduced).toBe(true);
  });

  it('falls back to the source when re-encoding fails, and never deletes the source', async () => {
    answers.reencode_video_fps = new Error('FFmpeg failed to re-encode video: boom');
    const r = await analyseVideo('/videos/clip.mp4', { duration: 2 }, { mode: 'base15' });
    expect(calls.find(([c]) => c === 'prepare_analysis')[1].fps).toBe(30);
    expect(calls.find(([c]) => c === 'run_video_analysis')[1]).toEqual({ videoPath: '/videos/clip.mp4' });
    expect(names()).not.toContain('delete_file');
    expect(r.reduced).toBe(false);
    expect(console.warn).toHaveBeenCalledWith('FPS re-encode failed, falling back to original file:', 'FFmpeg failed to re-encode video: boom');
  });

  it('goes on with assumed timing when the timestamps fail', async () => {
    answers.extract_frame_timestamps = new Error('No frame timestamps extracted (status: 1): x');
    const r = await analyseVideo('/videos/clip.mp4', { duration: 0 }, {});
    expect(r.timestamps).toBeNull();
  });

  it('a failed analysis rejects with the error and still deletes the copy', async () => {
    answers.run_video_analysis = new Error('SDK Error: 3');
    await expect(analyseVideo('/videos/clip.mp4', { duration: 1 }, { mode: 'base15' })).rejects.toBe('SDK Error: 3');
    expect(names()).toContain('delete_file');
    expect(names()).not.toContain('read_text_file');
  });

  it('reports progress while the analysis runs and 100 at its end', async () => {
    vi.useFakeTimers();
    let clock = 0;
    let finish;
    answers.run_video_analysis = () => new Promise((r) => (finish = r));
    const seen = [];
    const states = [];
    const run = analyseVideo('/videos/clip.mp4', { duration: 1 }, { now: () => clock, onProgress: (p) => seen.push(p), onState: (s) => states.push(s) });
    await vi.advanceTimersByTimeAsync(0);
    clock = 1650; // half of 30 frames x 110 ms
    await vi.advanceTimersByTimeAsync(250);
    finish(null);
    await run;
    vi.useRealTimers();
    // Once the analysis is over the view says the results are loading, not that it still analyses.
    expect(states).toEqual(['analysing', 'loading']);
    expect(seen[0]).toBe(0);
    expect(seen).toContain(47.5);
    expect(seen.at(-1)).toBe(100);
  });

  it.each([
    ['/v/clip.mp4', 'analysis_clip'],
    ['C:\\v\\My Clip.MOV', 'analysis_My Clip'],
    ['/v/.mp4', 'analysis_session'],
    ['/v/archive.tar.mp4', 'analysis_archive.tar'],
  ])('output name of %s is %s', (p, name) => {
    expect(outputNameFor(p)).toBe(name);
  });

  it('cuts the output name of a very long file name to 240 bytes, never inside a character', () => {
    const bytes = (t) => new TextEncoder().encode(t).length;
    expect(outputNameFor(`/v/${'L'.repeat(250)}.mp4`)).toBe(`analysis_${'L'.repeat(231)}`);
    const accented = outputNameFor(`/v/${'é'.repeat(120)}.mp4`);
    expect(bytes(accented)).toBeLessThanOrEqual(240);
    expect(accented).toBe(`analysis_${'é'.repeat(115)}`);
    expect(outputNameFor(`/v/${'L'.repeat(231)}.mp4`)).toBe(`analysis_${'L'.repeat(231)}`);
  });
});
