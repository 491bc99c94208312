import { describe, expect, it } from 'vitest';
import { eyeCentre, facesAt, fitContain, gazeEnd } from '../../src/lib/overlay.js';

function face(id, x, { valid = true, lm = {} } = {}) {
  const landmarks = new Array(136).fill(0);
  for (const [i, v] of Object.entries(lm)) landmarks[Number(i)] = v;
  return { id, faceX: x, faceY: 10, faceW: 100, faceH: 100, faceValid: valid, gazeYaw: x / 10, gazePitch: 0, gazeValid: true, landmarks, landmarkCount: 1 };
}

function overlayOf(entries, times = null) {
  const byFrame = new Map(entries);
  return { byFrame, frames: [...byFrame.keys()].sort((a, b) => a - b), times };
}

describe('overlay at a playback time', () => {
  const near = overlayOf([
    [0, [face(1, 0, { lm: { 0: 10, 1: 0 } })]],
    [2, [face(1, 20, { lm: { 0: 30, 1: 40 } })]],
  ]);

  it('interpolates box, gaze and landmarks between close frames (assumed fps)', () => {
    const [f] = facesAt(near, 1 / 30, 30);
    expect(f.faceX).toBeCloseTo(10, 10);
    expect(f.gazeYaw).toBeCloseTo(1, 10);
    expect(f.landmarks[0]).toBeCloseTo(20, 10);
    // a coordinate that is 0 on one side takes the other side's value
    expect(f.landmarks[1]).toBe(40);
  });

  it('uses the first frame before it starts and the last one after it ends', () => {
    const late = overlayOf([
      [5, [face(1, 50)]],
      [6, [face(1, 60)]],
    ]);
    expect(facesAt(late, 0, 30)[0].faceX).toBe(50);
    expect(facesAt(late, 10, 30)[0].faceX).toBe(60);
  });

  it.each([
    ['ratio below one half takes the earlier frame', 3 / 30, 0],
    ['ratio above one half takes the later frame', 7 / 30, 100],
  ])('frames more than 6 apart are not interpolated: %s', (_, t, x) => {
    const far = overlayOf([
      [0, [face(1, 0)]],
      [10, [face(1, 100)]],
    ]);
    expect(facesAt(far, t, 30)[0].faceX).toBe(x);
  });

  it('with real times, a gap above 0.4 s is not interpolated and 0.4 s is', () => {
    const entries = [
      [0, [face(1, 0)]],
      [1, [face(1, 100)]],
    ];
    expect(
      facesAt(
        overlayOf(
          entries,
          new Map([
            [0, 0],
            [1, 0.5],
          ]),
        ),
        0.2,
        30,
      )[0].faceX,
    ).toBe(0);
    expect(
      facesAt(
        overlayOf(
          entries,
          new Map([
            [0, 0],
            [1, 0.4],
          ]),
        ),
        0.2,
        30,
      )[0].faceX,
    ).toBeCloseTo(50, 10);
  });

  it('keeps a face that is invalid on either side as it is', () => {
    const o = overlayOf([
      [0, [face(1, 0), face(2, 0)]],
      [2, [face(1, 20, { valid: false }), face(3, 20)]],
    ]);
    const faces = facesAt(o, 1 / 30, 30);
    expect(faces.map((f) => f.faceX)).toEqual([0, 0]);
  });

  it('an empty map draws nothing', () => {
    expect(facesAt({ byFrame: new Map(), frames: [], times: null }, 1, 30)).toEqual([]);
  });
});

describe('overlay geometry', () => {
  it('gaze angles are degrees', () => {
    const end = gazeEnd(100, 100, 90, 30, 50);
    expect(end.x).toBeCloseTo(50, 10);
    expect(end.y).toBeCloseTo(125, 10);
    const still = gazeEnd(100, 100, 0, 0, 50);
    expect(still).toEqual({ x: 100, y: 100 });
  });

  it('an eye centre is the mean of its non-zero landmarks', () => {
    const lm = new Array(136).fill(0);
    lm[72] = 10;
    lm[73] = 20;
    lm[74] = 30;
    lm[75] = 40;
    expect(eyeCentre(lm, 36, 41)).toEqual({ x: 20, y: 30 });
    expect(eyeCentre(lm, 42, 47)).toBeNull();
  });

  it('fits the video into its box with letter-boxing', () => {
    expect(fitContain(1920, 1080, 960, 960)).toEqual({ scale: 0.5, offsetX: 0, offsetY: 210 });
    expect(fitContain(640, 480, 1280, 480)).toEqual({ scale: 1, offsetX: 320, offsetY: 0 });
  });
});
