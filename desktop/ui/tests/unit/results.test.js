import { describe, expect, it } from 'vitest';
import { buildResultsCsv } from '../fixtures/results-csv.mjs';
import {
  analyseResults,
  countTransitions,
  dominantEmotion,
  findSubjects,
  isSet,
  overlayScale,
  parseResultsCsv,
  realFrameTimes,
  sessionTiming,
  subjectStatistics,
  thinningStep,
} from '../../src/lib/results.js';
import { reportSummary } from '../../src/lib/summary.js';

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
        { 'Frame Index': 3, 'Face ID Current': 2, 'Face Detection Valid': 1, 'Face Detection X': 100, 'Face Detection Width': 40, 'Face Landmarks X36': 10, 'Face Landmarks Y36': 20 },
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
