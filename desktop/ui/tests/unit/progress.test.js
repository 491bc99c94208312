import { describe, expect, it } from 'vitest';
import { batchFrames, batchTotal, estimateProgress, expectedFrames } from '../../src/lib/progress.js';

describe('progress estimate', () => {
  it.each([
    ['half the expected time', 500, 1000, 0, 47.5],
    ['past the expected time stops at 95', 5000, 1000, 0, 95],
    ['unknown duration follows 85(1 - e^(-t/60s))', 60000, 0, 0, 85 * (1 - Math.exp(-1))],
    ['unknown duration at the start', 0, 0, 0, 0],
    ['never decreases', 100, 1000, 40, 40],
  ])('%s', (_, elapsed, expected, previous, want) => {
    expect(estimateProgress(elapsed, expected, previous)).toBeCloseTo(want, 10);
  });

  it.each([
    [0, 30, 0],
    [4, 30, 120],
    [10.01, 15, 151],
    [0.001, 15, 1],
  ])('duration %f at %i fps expects %i frames', (d, fps, n) => {
    expect(expectedFrames(d, fps)).toBe(n);
  });

  it('batch totals count finished frames and the running share, at most 99', () => {
    expect(batchFrames(0, 30)).toBe(0);
    expect(batchTotal(120, 50, 60, 240)).toBeCloseTo(62.5, 10);
    expect(batchTotal(240, 100, 60, 240)).toBe(99);
    expect(batchTotal(0, 50, 0, 0)).toBe(0);
  });
});
