import { describe, expect, it } from 'vitest';
import Papa from 'papaparse';
import { buildResultsCsv, sessionRows } from '../fixtures/results-csv.mjs';
import {
  effectiveSubject,
  gazeGlows,
  gazeMapLabel,
  headPoseCompliance,
  lowReliabilityText,
  mostFrequentFaceId,
  reportChartData,
  reportDominant,
  reportStatistics,
  reportSubjects,
  reportTransitions,
  vaGlows,
} from '../../src/lib/report.js';

// Rows exactly as the backend's get_csv_data answers them: header name -> text.
function textRows(rows, opts) {
  return Papa.parse(buildResultsCsv(rows, opts), { header: true, skipEmptyLines: true }).data;
}

/** Face `id` over `frames` frames; `valid(f)` decides "Face Detection Valid". */
function face(id, frames, valid = () => true, extra = () => ({})) {
  return Array.from({ length: frames }, (_, f) => ({
    'Frame Index': f,
    'Face ID Current': id,
    'Face Detection Valid': valid(f) ? 1 : 0,
    ...extra(f),
  }));
}

describe('report statistics on results-file rows', () => {
  it('32 valid rows in 128 distinct frames: 25 % validity and the tracking-loss warning', () => {
    const rows = textRows(face(0, 128, (f) => f % 4 === 0));
    const r = reportStatistics(rows, mostFrequentFaceId(rows), null);
    expect(r.subject).toBe(0);
    expect(r.stats.frameCount).toBe(128);
    expect(r.validRows).toHaveLength(32);
    expect(r.stats.faceValidity).toBe(25);
    expect(r.stats.reliability).toBe(25);
    expect(r.lowReliability).toBe('Tracking loss detected for 75.0% of duration.');
    // No known duration: 30 fps.
    expect(r.stats.fps).toBe(30);
    expect(r.stats.duration).toBeCloseTo(128 / 30, 9);
  });

  it('a known duration sets the rate from the subject rows', () => {
    const rows = textRows(face(0, 60));
    const r = reportStatistics(rows, 0, 4);
    expect(r.stats.fps).toBe(15);
    expect(r.stats.duration).toBe(4);
    expect(r.lowReliability).toBeNull();
    expect(reportChartData(r.rows, r.stats.fps).end).toBeCloseTo(59 / 15, 9);
  });

  it.each([
    [75, null],
    [74.9, 'Tracking loss detected for 25.1% of duration.'],
    [0, 'Tracking loss detected for 100.0% of duration.'],
  ])('low reliability at validity %s', (validity, text) => {
    expect(lowReliabilityText(validity)).toBe(text);
  });

  it('head-pose limits are exclusive: yaw 35 is not a deviation, 35.1 is', () => {
    const angles = [
      [35, 0, 0],
      [35.1, 0, 0],
      [-35.1, 0, 0],
      [0, 15, 0],
      [0, -15.5, 0],
      [0, 0, 25],
      [0, 0, 26],
      [40, 20, 30],
      [0, 0, 0],
      [0, 0, 0],
    ];
    const rows = textRows(
      angles.map(([y, p, r], f) => ({ 'Frame Index': f, 'Face Detection Valid': 1, 'Head Orientation Yaw': y, 'Head Orientation Pitch': p, 'Head Orientation Roll': r })),
    );
    const h = headPoseCompliance(rows);
    expect(h.counts).toEqual({ yaw: 3, pitch: 2, roll: 2 });
    expect(h.alerts).toBe(5);
    expect(h.extremeFrequency).toBe(50);
    expect(h.bars).toEqual({ yaw: 100, pitch: 100, roll: 100 });
    // one deviation in 20 rows: 5 % of rows, a quarter bar
    const few = textRows(Array.from({ length: 20 }, (_, f) => ({ 'Frame Index': f, 'Face Detection Valid': 1, 'Head Orientation Yaw': f === 0 ? 50 : 0 })));
    expect(headPoseCompliance(few).bars.yaw).toBe(25);
  });

  it('a file without head-orientation columns reads the angles as 0; short names are used when present', () => {
    const bare = [{ 'Frame Index': '0', 'Face ID Current': '0', 'Face Detection Valid': '1' }];
    expect(headPoseCompliance(bare).counts).toEqual({ yaw: 0, pitch: 0, roll: 0 });
    const short = [{ 'Frame Index': '0', 'Face Detection Valid': '1', yaw: '40', pitch: '1', roll: '-30' }];
    expect(headPoseCompliance(short).counts).toEqual({ yaw: 1, pitch: 0, roll: 1 });
  });

  it('gaze glows: all-zero gaze draws nothing and shows "NO GAZE DATA"', () => {
    const zero = textRows(face(0, 40, () => true, () => ({ 'Gaze Valid': 1, 'Gaze Angle Mean Yaw': 0, 'Gaze Angle Mean Pitch': 0 })));
    expect(gazeGlows(zero)).toEqual([]);
    expect(gazeMapLabel(gazeGlows(zero))).toBe('NO GAZE DATA');

    const rows = [
      { 'Face Detection Valid': '1', 'Gaze Valid': '1', 'Gaze Angle Mean Yaw': '0', 'Gaze Angle Mean Pitch': '9' },
      { 'Face Detection Valid': '1', 'Gaze Valid': '0', 'Gaze Angle Mean Yaw': '90', 'Gaze Angle Mean Pitch': '-90' },
      { 'Face Detection Valid': '0', 'Gaze Valid': '1', 'Gaze Angle Mean Yaw': '5', 'Gaze Angle Mean Pitch': '5' },
      { 'Face Detection Valid': '1', 'Gaze Valid': '1', 'Gaze Angle Mean Yaw': 'nan', 'Gaze Angle Mean Pitch': '5' },
    ];
    const glows = gazeGlows(rows, 600);
    expect(glows).toHaveLength(2);
    expect(glows[0]).toEqual({ x: 300, y: 240, alpha: 0.22 });
    expect(glows[1]).toEqual({ x: 600, y: 600, alpha: 0.07 }); // clamped to the canvas
    expect(gazeMapLabel(glows)).toBeNull();
  });

  it('valence-arousal glows take the valid rows only', () => {
    const rows = [
      { 'Face Detection Valid': '1', 'Affect Valence': '1', 'Affect Arousal': '1' },
      { 'Face Detection Valid': '0', 'Affect Valence': '0', 'Affect Arousal': '0' },
      { 'Face Detection Valid': '1', 'Affect Valence': '-1', 'Affect Arousal': '0' },
    ];
    expect(vaGlows(rows, 600)).toEqual([
      { x: 600, y: 0, alpha: 0.2 },
      { x: 0, y: 300, alpha: 0.2 },
    ]);
  });

  it('transitions, spikes and the volatility over the subject rows', () => {
    const seq = [
      [0, 0],
      [0.5, 0.1],
      [-0.5, 0.5],
      [0, 0.5],
    ];
    const rows = seq.map(([v, a]) => ({ 'Affect Valence': String(v), 'Affect Arousal': String(a) }));
    const t = reportTransitions(rows);
    expect(t.positive).toBe(1);
    expect(t.negative).toBe(1);
    expect(t.spikes).toBe(1);
    // (0.5+0.1) + (1+0.4) + (0.5+0) = 2.5 over 4 rows
    expect(t.volatility).toBeCloseTo(62.5, 9);
    expect(reportTransitions(rows.slice(0, 1))).toEqual({ positive: 0, negative: 0, spikes: 0, volatility: 0 });
  });

  it.each([
    [{}, 'NEUTRAL'],
    [{ surprised: 0, happy: 0, neutral: 0 }, 'NEUTRAL'],
    [{ happy: 40, sad: 40, neutral: 20 }, 'HAPPY'], // tie: the later emotion of the report order
    [{ surprised: 10, neutral: 10 }, 'NEUTRAL'],
    [{ shocked: 30, angry: 29 }, 'SHOCKED'],
  ])('dominant of %j is %s', (averages, name) => {
    expect(reportDominant(averages).name).toBe(name);
  });

  it('averages, valence, gaze validity and action-unit peaks of the recorded session', () => {
    const rows = textRows(sessionRows());
    expect(mostFrequentFaceId(rows)).toBe(0);
    expect(reportSubjects(rows)).toEqual([0]);
    const r = reportStatistics(rows, 0, null);
    const H = r.validRows.length;
    expect(H).toBe(110); // every frame but f % 12 == 5
    expect(r.stats.frameCount).toBe(120);
    expect(r.stats.gazeValidity).toBeCloseTo(75, 9);
    const sum = r.stats.emotionAverages.happy + r.stats.emotionAverages.sad + r.stats.emotionAverages.neutral;
    expect(sum).toBeCloseTo(100, 6);
    expect(r.stats.dominantEmotion.name).toBe('NEUTRAL');
    expect(r.peaks.AU12).toBe(0);

    const peaks = textRows(face(0, 40, () => true, (f) => ({ 'Action Units AU12': f === 3 ? 4 : 1, 'Action Units AU45': 6 })));
    const p = reportStatistics(peaks, 0, null).peaks;
    expect(p.AU12).toBe(80);
    expect(p.AU45).toBe(120); // the bar caps at 100; the value is kept
  });

  it('subject choice: most frequent id, threshold and the fallback to the most frequent id', () => {
    const rows = textRows([...face(3, 31), ...face(7, 45, (f) => f < 30), ...face(-1, 80)]);
    expect(mostFrequentFaceId(rows)).toBe(7);
    // 7 has only 30 valid rows: not a subject; 3 (31 rows) is; -1 marks placeholders.
    expect(reportSubjects(rows)).toEqual([3]);
    expect(reportStatistics(rows, 7, null).subject).toBe(3);
    expect(effectiveSubject([3, 9], 9)).toBe(9);
    expect(effectiveSubject([3, 9], null)).toBe(3);
    // Nobody over the threshold: the most frequent id stays selected.
    const short = textRows(face(4, 12));
    const r = reportStatistics(short, mostFrequentFaceId(short), null);
    expect(r.subject).toBe(4);
    expect(r.rows).toHaveLength(12);
    expect(r.stats.faceValidity).toBe(100);
  });

  it('no rows at all gives the empty statistics', () => {
    const r = reportStatistics([], null, null);
    expect(r.subject).toBeNull();
    expect(r.stats).toMatchObject({ overallValence: 50, faceValidity: 0, reliability: 0, duration: 0, gazeValidity: 0, dominantEmotion: { name: 'NEUTRAL', value: 0 } });
    expect(r.stats.emotionAverages).toEqual({});
  });
});
