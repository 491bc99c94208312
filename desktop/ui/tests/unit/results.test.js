import { describe, expect, it } from 'vitest';
import { buildResultsCsv, truthSessionRows } from '../fixtures/results-csv.mjs';
import {
  analyseResults,
  countTransitions,
  dominantEmotion,
  findSubjects,
  frameClock,
  mapPointAt,
  isSet,
  overlayScale,
  parseResultsCsv,
  realFrameTimes,
  sessionTiming,
  subjectStatistics,
  thinningStep,
} from '../../src/lib/results.js';
import { reportSummary } from '../../src/lib/summary.js';
import { emotionShares, roundToTenths } from '../../src/lib/emotions.js';
import { subjectKeyOf, subjectLabel } from '../../src/lib/subjects.js';

// Face 7 is followed for 40 frames (36 of them with a valid detection);
// face 9 is valid in exactly 30 rows, face 11 in 31; id -1 marks placeholders.
const VALENCE = [-0.2, 0.3, 0.3, -0.1, 0, 0.1, 0, -0.1];
const AROUSAL = [0, 0.5, 0.1, 0.45];
function sessionCsv({ eol = '\n' } = {}) {
  const rows = [];
  for (let i = 0; i < 40; i++) {
    const f = i + 1;
    rows.push({
      'Frame Index': f,
      'Face ID Current': 7,
      'Face Detection Valid': i < 36 ? 1 : 0,
      'Face Detection X': 100,
      'Face Detection Y': 50,
      'Face Detection Width': 80,
      'Face Detection Height': 90,
      'Gaze Valid': i < 30 ? 1 : 0,
      'Affect Valid': 1,
      'Emotion Zone Valid': 1,
      'ImHO Visibility Score': 0.5,
      'Emotion Zone Confidence': 0.8,
      'Affect Valence': VALENCE[i] ?? 0,
      'Affect Arousal': AROUSAL[i] ?? 0.45,
      'Emotion Zone Happy Probability': i < 20 ? 0.6 : 0,
      'Emotion Zone Sad Probability': 0.2,
      'Emotion Zone Neutral Probability': 0.1,
    });
    if (f <= 30) rows.push({ 'Frame Index': f, 'Face ID Current': 9, 'Face Detection Valid': 1 });
    if (f <= 31) rows.push({ 'Frame Index': f, 'Face ID Current': 11, 'Face Detection Valid': 1, 'Affect Valence': 0.5 });
    rows.push({ 'Frame Index': f, 'Face ID Current': -1, 'Face Detection Valid': 1 });
  }
  return buildResultsCsv(rows, { eol });
}

describe('results file parsing', () => {
  it('reads columns by name, detects numbers and skips empty lines, with either line ending', () => {
    for (const eol of ['\n', '\r\n']) {
      const { rows, fields } = parseResultsCsv(sessionCsv({ eol }) + eol);
      expect(fields).toContain('Face Landmarks Y67');
      expect(fields.length).toBe(217 + 15 + 8);
      expect(rows.length).toBe(40 + 30 + 31 + 40);
      expect(rows[0]['Face ID Current']).toBe(7);
      expect(rows[0]['Emotion Zone']).toBe('Unknown');
    }
  });

  it.each([
    [1, true],
    [true, true],
    ['1', true],
    [0, false],
    ['true', false],
    [undefined, false],
    [2, false],
  ])('flag value %j counts as set: %s', (v, want) => {
    expect(isSet(v)).toBe(want);
  });
});

describe('subjects', () => {
  it('are ids with more than 30 valid rows, ascending, never -1; 30 rows are not enough', () => {
    const { rows } = parseResultsCsv(sessionCsv());
    expect(findSubjects(rows)).toEqual([7, 11]);
    // 31 rows are enough for a face without an identity too, 30 are not.
    const tracks = (n, track) => Array.from({ length: n }, (_, i) => ({ 'Frame Index': i, 'Detection Index': track, 'Face ID Current': 0, 'Face Detection Valid': 1 }));
    expect(findSubjects(parseResultsCsv(buildResultsCsv([...tracks(30, -4), ...tracks(31, -5)])).rows)).toEqual([-5]);
  });

  it('keeps a selected subject and falls back to the first one otherwise', () => {
    const { rows } = parseResultsCsv(sessionCsv());
    expect(analyseResults(rows, { selected: 11 }).subject).toBe(11);
    expect(analyseResults(rows, { selected: 9 }).subject).toBe(7);
    expect(analyseResults(rows, { selected: null }).subject).toBe(7);
  });

  it('an empty file yields no subject and no statistics', () => {
    const r = analyseResults(parseResultsCsv('').rows);
    expect(r.subject).toBeNull();
    expect(r.stats).toBeNull();
  });
});

describe('statistics of the selected subject', () => {
  const { rows } = parseResultsCsv(sessionCsv());
  const { stats, chartData, mapSeries } = subjectStatistics(rows, 7, { videoDuration: 0, videoUrl: 'v.mp4' });

  it('counts transitions, spikes and volatility over the subject rows', () => {
    expect(stats.positiveTransitions).toBe(2);
    expect(stats.negativeTransitions).toBe(2);
    expect(stats.spikes).toBe(2);
    expect(stats.volatility).toBeCloseTo(10, 10);
  });

  it('computes validity, confidence, reliability and valence percentages', () => {
    expect(stats.frameCount).toBe(40);
    expect(stats.faceValidity).toBeCloseTo(90, 10);
    expect(stats.gazeValidity).toBeCloseTo(75, 10);
    expect(stats.reliability).toBeCloseTo(50, 10);
    expect(stats.avgConfidence).toBeCloseTo(80, 10);
    expect(stats.overallValence).toBeCloseTo(50.375, 10);
    expect(stats.avgGazeAngle).toBe(0);
    expect(stats.videoUrl).toBe('v.mp4');
  });

  it('averages emotions in percent and names the dominant one', () => {
    expect(stats.emotionAverages.happy).toBeCloseTo(30, 10);
    expect(stats.emotionAverages.sad).toBeCloseTo(20, 10);
    expect(stats.emotionAverages.neutral).toBeCloseTo(10, 10);
    expect(stats.emotionAverages.angry).toBe(0);
    expect(stats.dominantEmotion.name).toBe('HAPPY');
    expect(stats.dominantEmotion.value).toBeCloseTo(30, 10);
  });

  it('times the session from the last frame at 30 fps without a known duration', () => {
    expect(stats.duration).toBeCloseTo(40 / 30, 10);
    expect(stats.fps).toBe(30);
    expect(chartData).toHaveLength(40);
    expect(chartData[0]).toMatchObject({ time: '0.0s', happy: 60, valence: 40, arousal: 50 });
    expect(chartData[0].timestamp).toBeCloseTo(1 / 30, 12);
    expect(mapSeries).toHaveLength(40);
    expect(mapSeries[1]).toMatchObject({ valence: 65, arousal: 75 });
  });

  it('writes the summary sentences of the record', () => {
    const s = reportSummary(stats);
    expect(s.overview).toBe(
      'Over a duration of 1.3s, the subject demonstrated a active emotional profile. The system logged 2 positive shifts and 2 negative shifts across the valence axis.',
    );
    expect(s.arousal).toBe(
      'Significant physiological reactions were detected, with 2 arousal spikes identified. This suggests high engagement or reactive responses to external stimuli during the session.',
    );
    expect(s.note).toBeNull();
    expect(s.conclusion).toBe('The analysis indicates a neutral trend. The subject remained primarily in a happy state, with a total mood shift rate of 10.0%.');
    expect(s.valenceText).toBe('0.01');
    expect(s.moodShifts).toBe(4);
  });

  it('uses the known video duration for the rate', () => {
    const r = subjectStatistics(rows, 7, { videoDuration: 4 });
    expect(r.stats.duration).toBe(4);
    expect(r.stats.fps).toBe(10);
    expect(r.chartData[9].timestamp).toBe(1);
  });
});

describe('transitions', () => {
  const row = (v, a = 0) => ({ 'Affect Valence': v, 'Affect Arousal': a });
  it.each([
    ['0 to 0.1 is positive', [0, 0.1], { positive: 1, negative: 0 }],
    ['0 to -0.1 is negative', [0, -0.1], { positive: 0, negative: 1 }],
    ['staying at 0 is nothing', [0, 0], { positive: 0, negative: 0 }],
    ['missing values count as 0', [undefined, 0.2], { positive: 1, negative: 0 }],
    ['a single row has none', [0.5], { positive: 0, negative: 0 }],
  ])('%s', (_, values, want) => {
    expect(countTransitions(values.map((v) => row(v)))).toMatchObject(want);
  });

  it('an arousal spike is a rise of more than 0.3', () => {
    expect(countTransitions([row(0, 0), row(0, 0.25), row(0, 0.6), row(0, 0.2)]).spikes).toBe(1);
  });
});

describe('dominant emotion', () => {
  const zero = { happy: 0, ecstatic: 0, surprised: 0, neutral: 0, sad: 0, angry: 0, shocked: 0, horrified: 0 };
  it.each([
    ['every average 0 is NEUTRAL', zero, 'NEUTRAL'],
    ['the largest wins', { ...zero, angry: 12, sad: 3 }, 'ANGRY'],
    ['ties go to the later emotion of the order', { ...zero, happy: 20, sad: 20 }, 'SAD'],
    ['a tie with neutral goes to a later emotion', { ...zero, neutral: 5, horrified: 5 }, 'HORRIFIED'],
    ['an earlier emotion only wins when larger', { ...zero, happy: 5, neutral: 5 }, 'NEUTRAL'],
  ])('%s', (_, averages, name) => {
    expect(dominantEmotion(averages).name).toBe(name);
  });
});

describe('chart thinning and scale', () => {
  const rowsOf = (n) => Array.from({ length: n }, (_, i) => ({ 'Frame Index': i + 1, 'Face ID Current': 1, 'Face Detection Valid': 1 }));
  it.each([
    [4500, 2, 2250],
    [3999, 1, 3999],
    [4000, 2, 2000],
    [31, 1, 31],
  ])('%i subject rows: step %i, %i points', (n, step, points) => {
    expect(thinningStep(n)).toBe(step);
    expect(subjectStatistics(rowsOf(n), 1).chartData).toHaveLength(points);
  });

  it.each([
    [1920, 1.5],
    [1280, 1],
    [640, 1],
    [2560, 2],
  ])('native width %i scales overlay coordinates by %f', (w, scale) => {
    expect(overlayScale(w)).toBe(scale);
  });

  it('scales boxes and landmarks of every face for the overlay', () => {
    const { rows } = parseResultsCsv(
      buildResultsCsv([
        {
          'Frame Index': 3,
          'Face ID Current': 2,
          'Face Detection Valid': 1,
          'Face Detection X': 100,
          'Face Detection Width': 40,
          'Face Landmarks X36': 10,
          'Face Landmarks Y36': 20,
        },
        { 'Frame Index': 3, 'Face ID Current': 5, 'Face Detection Valid': 0 },
      ]),
    );
    const { overlay } = analyseResults(rows, { nativeWidth: 1920 });
    const [a, b] = overlay.byFrame.get(3);
    expect(a).toMatchObject({ id: 2, faceX: 150, faceW: 60, faceValid: true, landmarkCount: 1 });
    expect(a.landmarks.slice(72, 74)).toEqual([15, 30]);
    expect(b).toMatchObject({ id: 5, faceValid: false, landmarkCount: 0 });
  });

  it('takes the last frame index, or the row count when it is 0', () => {
    expect(sessionTiming([{ 'Frame Index': 0 }, { 'Frame Index': 0 }], 0).lastFrame).toBe(2);
    expect(sessionTiming([{ 'Frame Index': 90 }], 0)).toEqual({ lastFrame: 90, duration: 3, fps: 30 });
  });
});

describe('real frame times', () => {
  // A 29.97 fps source: frame i is shown at i * 1001 / 30000 s.
  const ts = Array.from({ length: 200 }, (_, i) => (i * 1001) / 30000);

  it('after a reduced-rate analysis maps frame f to the last timestamp at or before f / 15', () => {
    const times = realFrameTimes([0, 15, 30], ts, true);
    expect(times.get(30)).toBeCloseTo((59 * 1001) / 30000, 12);
    expect(times.get(15)).toBeCloseTo((29 * 1001) / 30000, 12);
    expect(times.get(0)).toBe(0);
  });

  it('otherwise maps frame f to timestamp number f', () => {
    expect(realFrameTimes([0, 30], ts, false).get(30)).toBe(ts[30]);
  });

  it.each([
    ['a negative frame', [-1, 0]],
    ['a frame past the timestamps', [0, 250]],
  ])('%s drops real timing for the whole file', (_, frames) => {
    expect(realFrameTimes(frames, ts, false)).toBeNull();
  });

  it('no timestamps means assumed timing', () => {
    expect(realFrameTimes([0, 1], null, false)).toBeNull();
    expect(realFrameTimes([0, 1], [], true)).toBeNull();
  });
});

describe('frame times of a variable-frame-rate video', () => {
  // A phone clip: its first two seconds were dark and hold 15 frames a second,
  // then 30 (frame 30 is shown at 2 s, frame 60 at 3 s; the clip lasts 5 s).
  const PHONE = Array.from({ length: 120 }, (_, i) => (i < 30 ? i / 15 : 2 + (i - 30) / 30));
  const frames = Array.from({ length: 120 }, (_, f) => f);
  // The subject's valence is frame / 100: each row tells which frame it is.
  const rows = frames.map((f) => ({ 'Frame Index': f, 'Face ID Current': 1, 'Face Detection Valid': 1, 'Affect Valid': 1, 'Emotion Zone Valid': 1, 'Affect Valence': f / 100 }));
  const frameOf = (p) => Math.round((p.valence / 50 - 1) * 100);

  it('places every frame up to the last row at its real time, else the whole file at frame / fps', () => {
    const times = realFrameTimes([0, 45, 119], PHONE, false);
    expect(times.size).toBe(120);
    expect(frameClock(times, 23.8).timeOf(30)).toBe(2);
    expect(frameClock(times, 23.8).timeOf(45)).toBe(2.5);
    expect(frameClock(null, 23.8).timeOf(45)).toBeCloseTo(45 / 23.8, 12);
    expect(frameClock(null, 0).timeOf(45)).toBe(1.5);
  });

  it.each([
    ['the list holds fewer frames than the rows', PHONE.slice(0, 100), false],
    ['its times go back', PHONE.map((t, i) => (i === 50 ? 1 : t)), false],
    ['a reduced-rate analysis runs more than a second past the list', PHONE.slice(0, 40), true],
  ])('falls back to frame / fps when %s', (_, list, reduced) => {
    expect(realFrameTimes(frames, list, reduced)).toBeNull();
  });

  it.each([
    // start, end, frames picked by the real times, frames picked at frame / fps (23.8 fps)
    [2.0, 3.0, [30, 60], [47, 72]],
    [0.5, 1.0, [7, 15], [11, 24]],
    [4.5, 5.0, [105, 119], [107, 119]],
    [0, 0.1, [0, 2], [0, 3]],
  ])('a range %f s to %f s picks the rows of that moment', (start, end, real, assumed) => {
    const times = realFrameTimes(frames, PHONE, false);
    const pick = (clock) => {
      const { from, to } = clock.frameRange(start, end);
      return [from, Math.min(to, 119)];
    };
    expect(pick(frameClock(times, 23.8))).toEqual(real);
    expect(pick(frameClock(null, 23.8))).toEqual(assumed);
  });

  it("charts and the emotion map put each row at its frame's real time", () => {
    const times = realFrameTimes(frames, PHONE, false);
    const real = subjectStatistics(rows, 1, { videoDuration: 5, times });
    const assumed = subjectStatistics(rows, 1, { videoDuration: 5 });
    // The chart point under the cursor at 2.5 s and the map's dot there are the row shown then.
    for (const [t, want, old] of [
      [2.0, 30, 47],
      [2.5, 45, 59],
      [4.0, 90, 95],
    ]) {
      expect(frameOf(mapPointAt(real.mapSeries, t))).toBe(want);
      expect(frameOf(mapPointAt(assumed.mapSeries, t))).toBe(old);
      expect(frameOf(mapPointAt(real.chartData, t))).toBe(want);
    }
    expect(real.chartData.find((p) => frameOf(p) === 30)).toMatchObject({ time: '2.0s', timestamp: 2 });
    // Without the list, or with one that does not fit, nothing changes.
    expect(subjectStatistics(rows, 1, { videoDuration: 5, times: realFrameTimes(frames, PHONE.slice(0, 100), false) })).toEqual(assumed);
  });

  it('a subject missing for a while breaks the chart at the real time of the frame after its last row', () => {
    const times = realFrameTimes(frames, PHONE, false);
    const absent = rows.filter((r) => r['Frame Index'] <= 20 || r['Frame Index'] >= 60);
    const gap = subjectStatistics(absent, 1, { videoDuration: 5, times }).chartData.find((p) => p.valence === null);
    expect(gap.timestamp).toBe(PHONE[21]);
  });

  it('a constant-rate video gives the same places as frame / fps', () => {
    const cfr = frames.map((f) => f / 30);
    const a = subjectStatistics(rows, 1, { videoDuration: 4, times: realFrameTimes(frames, cfr, false) });
    const b = subjectStatistics(rows, 1, { videoDuration: 119 / 30 });
    expect(a.chartData.map((p) => p.timestamp)).toEqual(b.chartData.map((p) => p.timestamp));
    expect(a.mapSeries).toEqual(b.mapSeries);
  });
});

describe('rows whose groups are not valid', () => {
  const { rows } = parseResultsCsv(buildResultsCsv(truthSessionRows()));

  it.each([
    // identity, detection index, file with a detection index column, subject
    ['an identity', 3, -7, true, 3],
    ['no identity: its track', 0, -7, true, -7],
    ['the blank row of a frame without a face', 0, 0, true, null],
    ['a placeholder of an unfollowed detection (-1)', -1, -9, true, null],
    ['no identity in a file without detection indexes', 0, undefined, false, 0],
  ])('%s', (_, id, track, hasTrack, want) => {
    const row = { 'Face ID Current': id, ...(hasTrack ? { 'Detection Index': track } : {}) };
    expect(subjectKeyOf(row)).toBe(want);
  });

  it('faces without an identity are two subjects, not one merged "0"; placeholders are none', () => {
    const a = analyseResults(rows, {});
    expect(a.subjects).toEqual([1, -2, -3]);
    expect(a.subjects.map((k) => subjectLabel(k, a.subjects))).toEqual(['Subject ID: 1', 'Unidentified face 1 (track -2)', 'Unidentified face 2 (track -3)']);
    expect(a.subject).toBe(1);
    expect(a.note).toBeNull();
    expect(a.finding).toBeNull();
    const u = subjectStatistics(rows, -3, {});
    expect(u.stats.frameCount).toBe(80);
    expect(u.note).toBe(
      'No identity: identities are only given to faces whose image passes the quality check (sharp, well lit, large enough), and this face never passed it in its 80 checked frames (blurry in 50 %, too dark in 50 %).',
    );
    // The overlay keeps the two apart too: each face knows its track.
    const frame100 = a.overlay.byFrame.get(100).map((f) => [f.id, f.key, f.track]);
    expect(frame100).toEqual([
      [1, 1, -1],
      [0, -2, -2],
    ]);
  });

  // Worked out by hand from the fixture (see truthSessionRows). Identity 1: 300 rows,
  // 270 with a face, 240 whose affect and emotion zones were measured. Valence
  // 120 x 0.6 + 60 x -0.3 + 60 x 0.3 = 72 over 240 = 0.3, i.e. 65 %. Transitions
  // over measured rows: 0.6 -> -0.3 down, -0.3 -> 0.3 up; arousal 0.4 -> 0.8 is the
  // one spike. Mood shift rate 2 of 240. Emotion averages over 240: happy
  // (120 x 0.9 + 60 x 0.5) = 57.5 %, neutral (120 x 0.3 + 60 x 0.7) = 32.5 %, angry 20 %,
  // sad 10 %; shares of frames: Happy 120, Angry 60, Neutral 60. Gaze in 240 of 300
  // rows, visibility 0.9 in 270 of 300.
  it.each([
    ['frame count (all rows)', (s) => s.frameCount, 300],
    ['face validity (all rows)', (s) => s.faceValidity, 90],
    ['gaze tracking (all rows)', (s) => s.gazeValidity, 80],
    ['reliability (all rows)', (s) => s.reliability, 81],
    ['overall valence', (s) => s.overallValence, 65],
    ['positive transitions', (s) => s.positiveTransitions, 1],
    ['negative transitions', (s) => s.negativeTransitions, 1],
    ['arousal spikes', (s) => s.spikes, 1],
    ['mood shift rate', (s) => s.volatility, (2 / 240) * 100],
    ['happy average', (s) => s.emotionAverages.happy, 57.5],
    ['neutral average', (s) => s.emotionAverages.neutral, 32.5],
    ['angry average', (s) => s.emotionAverages.angry, 20],
    ['sad average', (s) => s.emotionAverages.sad, 10],
    ['happy share', (s) => s.emotionShares.happy, 50],
    ['angry share', (s) => s.emotionShares.angry, 25],
    ['neutral share', (s) => s.emotionShares.neutral, 25],
    ['sad share', (s) => s.emotionShares.sad, 0],
    ['frames of the shares', (s) => s.emotionFrames, 240],
    ['measured affect frames', (s) => s.affectFrames, 240],
    ['duration', (s) => s.duration, 10],
  ])('identity 1: %s', (_, pick, want) => {
    const { stats } = subjectStatistics(rows, 1, {});
    expect(pick(stats)).toBeCloseTo(want, 9);
  });

  it('identity 1: the dominant emotion and the summary use the measured rows', () => {
    const { stats } = subjectStatistics(rows, 1, {});
    expect(stats.dominantEmotion.name).toBe('HAPPY');
    const s = reportSummary(stats);
    expect(s.valenceText).toBe('0.30');
    expect(s.moodShifts).toBe(2);
    expect(s.arousal).toContain('with 1 arousal spikes identified');
    expect(s.note).toBe('Note: 30 frames were dropped due to occlusion. This may slightly impact the calculated volatility score.');
  });

  it('charts leave gaps where there is no measurement, and where the subject is missing from the file', () => {
    const { chartData, mapSeries } = subjectStatistics(rows, 1, {});
    const gaps = (key) => chartData.filter((p) => p[key] === null).map((p) => Math.round(p.timestamp * 30));
    const expected = [...Array.from({ length: 30 }, (_, i) => 1 + i), ...Array.from({ length: 30 }, (_, i) => 151 + i)];
    for (const key of ['valence', 'arousal', 'happy', 'horrified']) expect(gaps(key)).toEqual(expected);
    expect(chartData[30]).toMatchObject({ valence: 80, arousal: 70, happy: 90, neutral: 30, angry: 0 });
    expect(mapSeries.filter((p) => !p.valid)).toHaveLength(60);

    // Track -3 is only in frames 101-180; a subject absent for a while gets a gap point.
    const absent = parseResultsCsv(
      buildResultsCsv([1, 2, 3, 40, 41].map((f) => ({ 'Frame Index': f, 'Face ID Current': 2, 'Face Detection Valid': 1, 'Affect Valid': 1, 'Affect Valence': 0.5 }))),
    ).rows;
    const points = subjectStatistics(absent, 2, {}).chartData.map((p) => [Math.round(p.timestamp * 30), p.valence]);
    expect(points).toEqual([
      [1, 75],
      [2, 75],
      [3, 75],
      [4, null],
      [40, 75],
      [41, 75],
    ]);
  });

  it('a subject with no measured frame has no transitions, a neutral valence and no dominant emotion', () => {
    const warmUpOnly = parseResultsCsv(buildResultsCsv(Array.from({ length: 31 }, (_, i) => ({ 'Frame Index': i + 1, 'Face ID Current': 4, 'Face Detection Valid': 1 })))).rows;
    const { stats, chartData } = subjectStatistics(warmUpOnly, 4, {});
    expect([stats.positiveTransitions, stats.negativeTransitions, stats.spikes, stats.volatility]).toEqual([0, 0, 0, 0]);
    expect(stats.overallValence).toBe(50);
    expect(stats.dominantEmotion.name).toBe('N/A');
    expect(stats.emotionFrames).toBe(0);
    expect(stats.faceValidity).toBe(100);
    expect(chartData.every((p) => p.valence === null)).toBe(true);
  });
});

describe('what the file says about its faces', () => {
  const frame = (f, extra = {}) => ({ 'Frame Index': f, 'Detection Index': 0, 'Frame Width': 640, 'Frame Height': 480, 'Face ID Current': 0, ...extra });

  it.each([
    [
      'only blank rows: no face, with the size a face needs',
      Array.from({ length: 50 }, (_, f) => frame(f)),
      'no-face',
      ['No face found', 'at least 141 pixels', '640 × 480 pixels'],
    ],
    [
      'faces followed too briefly',
      Array.from({ length: 50 }, (_, f) => frame(f, f < 20 ? { 'Detection Index': -1, 'Face Detection Valid': 1 } : {})),
      'no-subject',
      ['Faces were found in 20 frames', 'more than 30 frames'],
    ],
    [
      'faces without an identity only',
      Array.from({ length: 50 }, (_, f) => frame(f, { 'Detection Index': -1, 'Face Detection Valid': 1 })),
      'no-identity',
      ['No face in this video was given an identity', 'at most 15 degrees', 'one per track'],
    ],
  ])('%s', (_, list, kind, texts) => {
    const { rows } = parseResultsCsv(buildResultsCsv(list));
    const a = analyseResults(rows, {});
    expect(a.finding.kind).toBe(kind);
    for (const t of texts) expect(`${a.finding.title} ${a.finding.text}`).toContain(t);
  });

  // A face seen well but with its head beyond the identity angle (a portrait read at 17 degrees
  // of pitch) is told apart from one that simply was not confirmed yet.
  it.each([
    ['head tilted beyond 15 degrees in every good frame', 17, -3, 'in none of those frames was this face'],
    ['head turned beyond 15 degrees in every good frame', 4, -20, 'in none of those frames was this face'],
    ['head within 15 degrees', 10, -3, 'No identity was confirmed for this face, although its image passed the quality check in 40 of its 40'],
    ['head exactly at 15 degrees', 15, 15, 'No identity was confirmed for this face'],
  ])('the note on an unidentified face: %s', (_, pitch, yaw, text) => {
    const list = Array.from({ length: 40 }, (_, f) =>
      frame(f, {
        'Detection Index': -1,
        'Face Detection Valid': 1,
        'Face Image Quality Valid': 1,
        'Face Image Quality Acceptable': 1,
        'Head Orientation Valid': 1,
        'Head Orientation Pitch': pitch,
        'Head Orientation Yaw': yaw,
      }),
    );
    const { rows } = parseResultsCsv(buildResultsCsv(list));
    const a = analyseResults(rows, {});
    expect(a.subject).toBe(-1);
    expect(a.note).toContain(text);
  });

  it('says nothing when a face has an identity', () => {
    const { rows } = parseResultsCsv(buildResultsCsv(Array.from({ length: 40 }, (_, f) => frame(f, { 'Detection Index': -1, 'Face ID Current': 2, 'Face Detection Valid': 1 }))));
    expect(analyseResults(rows, {}).finding).toBeNull();
  });
});

describe('emotion shares', () => {
  const p = (r, e) => r[e] ?? 0;
  it.each([
    ['the zone label names the emotion', [{ 'Emotion Zone': 'Sad', happy: 0.9 }], { sad: 100 }],
    ['an unknown label falls back to the largest probability', [{ 'Emotion Zone': 'Unknown', happy: 0.2, angry: 0.5 }], { angry: 100 }],
    ['the earlier emotion wins a tie of probabilities', [{ happy: 0.5, sad: 0.5 }], { happy: 100 }],
    ['a frame that shows nothing is not counted', [{ 'Emotion Zone': 'Happy' }, {}], { happy: 100 }],
    ['three frames', [{ 'Emotion Zone': 'Happy' }, { 'Emotion Zone': 'Happy' }, { 'Emotion Zone': 'Angry' }], { happy: (2 / 3) * 100, angry: (1 / 3) * 100 }],
  ])('%s', (_, list, want) => {
    const { shares } = emotionShares(list, ['happy', 'sad', 'angry'], p);
    expect(Object.fromEntries(Object.entries(shares).filter(([, v]) => v > 0))).toEqual(want);
  });

  it.each([
    [
      [
        ['a', 100 / 3],
        ['b', 100 / 3],
        ['c', 100 / 3],
      ],
      [33.4, 33.3, 33.3],
    ],
    [
      [
        ['a', 66.66666],
        ['b', 33.33334],
      ],
      [66.7, 33.3],
    ],
    [
      [
        ['a', 50],
        ['b', 25],
        ['c', 25],
      ],
      [50, 25, 25],
    ],
    [
      [
        ['a', 14.28571],
        ['b', 14.28571],
        ['c', 14.28571],
        ['d', 14.28571],
        ['e', 14.28571],
        ['f', 14.28571],
        ['g', 14.28574],
      ],
      [14.3, 14.3, 14.3, 14.3, 14.3, 14.2, 14.3],
    ], // the largest remainders get the spare tenths
  ])('rounding %j to tenths keeps the total: %j', (entries, want) => {
    const rounded = roundToTenths(entries).map(([, v]) => v);
    expect(rounded).toEqual(want);
    expect(Math.round(rounded.reduce((a, b) => a + b, 0) * 10)).toBe(1000);
  });
});
