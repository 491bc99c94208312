import { describe, expect, it } from 'vitest';
import Papa from 'papaparse';
import { buildResultsCsv, sessionRows, truthSessionRows } from '../fixtures/results-csv.mjs';
import {
  effectiveSubject,
  gazeGlows,
  gazeMapLabel,
  headPoseCompliance,
  lowReliabilityText,
  mostFrequentSubject,
  reportChartData,
  reportDominant,
  reportStatistics,
  reportSubjects,
  reportTransitions,
  vaGlows,
  groupValid,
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
    const rows = textRows(face(4, 128, (f) => f % 4 === 0));
    const r = reportStatistics(rows, mostFrequentSubject(rows), null);
    expect(r.subject).toBe(4);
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
    const rows = textRows(face(4, 60));
    const r = reportStatistics(rows, 4, 4);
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
    const zero = textRows(
      face(
        0,
        40,
        () => true,
        () => ({ 'Gaze Valid': 1, 'Gaze Angle Mean Yaw': 0, 'Gaze Angle Mean Pitch': 0 }),
      ),
    );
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
    expect(glows[0]).toEqual({ x: 300, y: 360, alpha: 0.22 }); // a lowered gaze (positive pitch) glows below the centre
    expect(glows[1]).toEqual({ x: 600, y: 0, alpha: 0.07 }); // clamped to the canvas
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
    expect(mostFrequentSubject(rows)).toBe(1);
    expect(reportSubjects(rows)).toEqual([1]);
    const r = reportStatistics(rows, 1, null);
    const H = r.validRows.length;
    expect(H).toBe(110); // every frame but f % 12 == 5
    expect(r.stats.frameCount).toBe(120);
    expect(r.stats.gazeValidity).toBeCloseTo(75, 9);
    const sum = r.stats.emotionAverages.happy + r.stats.emotionAverages.sad + r.stats.emotionAverages.neutral;
    expect(sum).toBeCloseTo(100, 6);
    expect(r.stats.dominantEmotion.name).toBe('NEUTRAL');
    expect(r.peaks.AU12).toBe(0);

    const peaks = textRows(
      face(
        4,
        40,
        () => true,
        (f) => ({ 'Action Units Valid': 1, 'Action Units AU12': f === 3 ? 4 : 1, 'Action Units AU45': 6 }),
      ),
    );
    const p = reportStatistics(peaks, 4, null).peaks;
    expect(p.AU12).toBe(80);
    expect(p.AU45).toBe(120); // the bar caps at 100; the value is kept
  });

  it('subject choice: most frequent id, threshold and the fallback to the most frequent id', () => {
    const rows = textRows([...face(3, 31), ...face(7, 45, (f) => f < 30), ...face(-1, 80)]);
    expect(mostFrequentSubject(rows)).toBe(7);
    // 7 has only 30 valid rows: not a subject; 3 (31 rows) is; -1 marks placeholders.
    expect(reportSubjects(rows)).toEqual([3]);
    expect(reportStatistics(rows, 7, null).subject).toBe(3);
    expect(effectiveSubject([3, 9], 9)).toBe(9);
    expect(effectiveSubject([3, 9], null)).toBe(3);
    // Nobody over the threshold: the most frequent id stays selected.
    const short = textRows(face(4, 12));
    const r = reportStatistics(short, mostFrequentSubject(short), null);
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

describe('report statistics take measured values only', () => {
  const rows = textRows(truthSessionRows());

  it('faces without an identity are subjects of their own, one per track; placeholders are none', () => {
    expect(reportSubjects(rows)).toEqual([1, -2, -3]);
    expect(mostFrequentSubject(rows)).toBe(1);
    expect(reportStatistics(rows, -2, null).note).toContain('never passed it in its 100 checked frames (blurry in 100 %)');
    expect(reportStatistics(rows, 1, null).note).toBeNull();
  });

  // Worked out by hand from the fixture (see truthSessionRows). Identity 1: 300 rows,
  // 270 with a face (30 lost), 240 measured (30 warm-up frames, 30 lost). Valence
  // 120 x 0.6, 60 x -0.3, 60 x 0.3 = 72 over 240 = 0.3 -> 65 %. One downturn
  // (0.6 -> -0.3), one upturn (-0.3 -> 0.3), one spike (0.4 -> 0.8); volatility
  // (0.9 + 0.4) + (0.6 + 0.7) = 2.6 over 240 rows. Shares: Happy 120, Angry 60,
  // Neutral 60 of 240. Yaw 40 in 60 of the 270 rows with a face; AU12 2.5 of 5.
  // Counting every row instead would give 2 upturns (warm-up 0 -> 0.6) and 2 spikes.
  it.each([
    [
      'identity 1',
      1,
      {
        frameCount: 300,
        faceValidity: 90,
        gazeValidity: 80,
        overallValence: 65,
        positive: 1,
        negative: 1,
        spikes: 1,
        volatility: (2.6 / 240) * 100,
        dominant: 'HAPPY',
        frames: 240,
        shares: { happy: 50, angry: 25, neutral: 25 },
        yaw: 60,
        extreme: (60 / 270) * 100,
        au12: 50,
        glows: 240,
      },
    ],
    [
      'unidentified face 1 (track -2)',
      -2,
      {
        frameCount: 100,
        faceValidity: 100,
        gazeValidity: 70,
        overallValence: 55,
        positive: 0,
        negative: 0,
        spikes: 0,
        volatility: 0,
        dominant: 'HAPPY',
        frames: 70,
        shares: { happy: 100 },
        yaw: 0,
        extreme: 0,
        au12: 0,
        glows: 70,
      },
    ],
    [
      'unidentified face 2 (track -3)',
      -3,
      {
        frameCount: 80,
        faceValidity: 100,
        gazeValidity: 62.5,
        overallValence: 55,
        positive: 0,
        negative: 0,
        spikes: 0,
        volatility: 0,
        dominant: 'HAPPY',
        frames: 50,
        shares: { happy: 100 },
        yaw: 0,
        extreme: 0,
        au12: 0,
        glows: 50,
      },
    ],
  ])('%s', (_, subject, want) => {
    const r = reportStatistics(rows, subject, null);
    expect(r.subject).toBe(subject);
    const s = r.stats;
    expect(s.frameCount).toBe(want.frameCount);
    expect(s.faceValidity).toBeCloseTo(want.faceValidity, 9);
    expect(s.reliability).toBeCloseTo(want.faceValidity, 9);
    expect(s.gazeValidity).toBeCloseTo(want.gazeValidity, 9);
    expect(s.overallValence).toBeCloseTo(want.overallValence, 9);
    expect([s.positiveTransitions, s.negativeTransitions, s.spikes]).toEqual([want.positive, want.negative, want.spikes]);
    expect(s.volatility).toBeCloseTo(want.volatility, 9);
    expect(s.dominantEmotion.name).toBe(want.dominant);
    expect(s.emotionFrames).toBe(want.frames);
    const shares = Object.fromEntries(Object.entries(s.emotionShares).filter(([, v]) => v > 0));
    expect(shares).toEqual(want.shares);
    expect(r.headPose.counts.yaw).toBe(want.yaw);
    expect(r.headPose.extremeFrequency).toBeCloseTo(want.extreme, 9);
    expect(r.peaks.AU12).toBeCloseTo(want.au12, 9);
    expect(vaGlows(r.rows)).toHaveLength(want.glows);
    expect(r.lowReliability).toBeNull();
  });

  it('charts leave gaps where the warm-up and the lost stretch carry no measurement', () => {
    const r = reportStatistics(rows, 1, null);
    const { data } = reportChartData(r.rows, r.stats.fps);
    const missing = data.map((p, i) => (p.Valence === null ? i : -1)).filter((i) => i >= 0);
    expect(missing).toEqual([...Array.from({ length: 30 }, (_, i) => i), ...Array.from({ length: 30 }, (_, i) => 150 + i)]);
    expect(data.every((p) => (p.Valence === null) === (p.happy === null) && (p.Valence === null) === (p.Arousal === null))).toBe(true);
    expect(data[30]).toMatchObject({ Valence: 80, Arousal: 70, happy: 90, neutral: 30 });
  });

  it.each([
    ['its valid column when the file has one', { 'Affect Valid': '0', 'Face Detection Valid': '1' }, false],
    ['its valid column set', { 'Affect Valid': '1', 'Face Detection Valid': '0' }, true],
    ['the face detection in a file without the column', { 'Face Detection Valid': '1' }, true],
    ['no face in a file without the column', { 'Face Detection Valid': '0' }, false],
  ])('a group is valid by %s', (_, row, want) => {
    expect(groupValid(row, 'affectValid')).toBe(want);
  });
});
