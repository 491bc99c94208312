import { describe, expect, it } from 'vitest';
import { buildResultsCsv } from '../fixtures/results-csv.mjs';
import { parseResultsCsv, realFrameTimes } from '../../src/lib/results.js';
import { moveIn, moveOut, moveRange, orderRange, selectionLabel, spliceCsv, spliceFrameRange, spliceName } from '../../src/lib/splice.js';

describe('splicing', () => {
  const rows = [];
  for (let f = 0; f < 90; f++) {
    rows.push({ 'Frame Index': f, 'Face ID Current': 0, 'Face Detection Valid': 1 });
    rows.push({ 'Frame Index': f, 'Face ID Current': 1, 'Face Detection Valid': 1 });
  }
  const parsed = parseResultsCsv(buildResultsCsv(rows));

  it('1.0 s to 2.0 s at 30 fps keeps frames 30 to 60 of every face', () => {
    const cut = spliceCsv(parsed.rows, parsed.fields, 1.0, 2.0, 30);
    expect([cut.from, cut.to]).toEqual([30, 60]);
    expect(cut.rows).toBe(62);
    const back = parseResultsCsv(cut.csv);
    expect(back.fields).toEqual(parsed.fields);
    expect(new Set(back.rows.map((r) => r['Face ID Current']))).toEqual(new Set([0, 1]));
    expect(Math.min(...back.rows.map((r) => r['Frame Index']))).toBe(30);
    expect(Math.max(...back.rows.map((r) => r['Frame Index']))).toBe(60);
  });

  it.each([
    // 0.7 * 30 is 20.999999999999996 in floating point: still frame 21
    [0.7, 0.7, 30, 21, 21],
    [0.1 * 3, 1.1, 30, 9, 33],
    [1.04, 1.96, 30, 31, 59],
    [1, 2, 0, 30, 60],
  ])('%f s to %f s at %f fps is frames %i to %i', (s, e, fps, from, to) => {
    expect(spliceFrameRange(s, e, fps)).toEqual({ from, to });
  });

  it.each([
    // A phone clip: 15 frames a second for its first two seconds, then 30.
    ['by real frame times', Array.from({ length: 90 }, (_, i) => (i < 30 ? i / 15 : 2 + (i - 30) / 30)), [30, 60]],
    // Without the list, or with one shorter than the rows, at frame / fps.
    ['at frame / fps without frame times', null, [60, 90]],
    ['at frame / fps when the list is shorter than the rows', Array.from({ length: 80 }, (_, i) => (i < 30 ? i / 15 : 2 + (i - 30) / 30)), [60, 90]],
  ])('2.0 s to 3.0 s of the video keeps the rows of that moment %s', (_, timestamps, [from, to]) => {
    const times = realFrameTimes([...new Set(parsed.rows.map((r) => r['Frame Index']))], timestamps, false);
    const cut = spliceCsv(parsed.rows, parsed.fields, 2.0, 3.0, 30, times);
    const frames = parseResultsCsv(cut.csv).rows.map((r) => r['Frame Index']);
    expect([Math.min(...frames), Math.max(...frames)]).toEqual([from, Math.min(to, 89)]);
    expect(cut.rows).toBe(2 * (Math.min(to, 89) - from + 1));
  });

  it('writes text cells a spreadsheet would run as formulas as text, and every value as it was', () => {
    const text = [
      'Frame Index,Affect Valence,Emotion Zone,Attention Looked Object',
      '31,-0.5,=HYPERLINK("http://x"),-1+cmd|\' /C calc\'!A0',
      '32,-inf,@SUM(A1),+1',
      '33,-nan,Happy,-',
      "34,1e-05,'=quoted,Desk",
    ].join('\n');
    const loaded = parseResultsCsv(text);
    const back = parseResultsCsv(spliceCsv(loaded.rows, loaded.fields, 1.0, 2.0, 30).csv).rows;
    expect(back.map((r) => r['Affect Valence'])).toEqual([-0.5, '-inf', '-nan', 0.00001]);
    expect(back.map((r) => r['Emotion Zone'])).toEqual(['\'=HYPERLINK("http://x")', "'@SUM(A1)", 'Happy', "'=quoted"]);
    expect(back.map((r) => r['Attention Looked Object'])).toEqual(["'-1+cmd|' /C calc'!A0", "'+1", "'-", 'Desk']);
  });

  it('an empty range has no rows', () => {
    expect(spliceCsv(parsed.rows, parsed.fields, 10, 11, 30)).toMatchObject({ rows: 0, csv: '' });
  });

  it('names and labels the selection', () => {
    expect(spliceName(1, 2.25)).toBe('splice_1.0s_to_2.3s.csv');
    expect(selectionLabel(1, 2, 4, 120)).toBe('1.0s selected · 30 frames');
    expect(orderRange(3, 1)).toEqual([1, 3]);
  });

  it('handles keep half a second apart and the range stays inside the duration', () => {
    expect(moveIn(1.9, 2, 4)).toBe(1.5);
    expect(moveOut(1.1, 1, 4)).toBe(1.5);
    expect(moveOut(9, 1, 4)).toBe(4);
    expect(moveRange(1, 2, 5, 4)).toEqual([3, 4]);
    expect(moveRange(1, 2, -5, 4)).toEqual([0, 1]);
  });
});
