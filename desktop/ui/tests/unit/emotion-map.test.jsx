import { describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/react';
import EmotionMap, { trailPath } from '../../src/components/EmotionMap.jsx';

describe('emotion map', () => {
  it.each([
    [
      'a measured stretch is one piece',
      [
        [50, 50],
        [60, 40],
      ],
      'M50.00,50.00 L60.00,60.00',
    ],
    [
      'a point without values breaks the trail',
      [
        [50, 50],
        [null, null],
        [60, 40],
        [70, 30],
      ],
      'M50.00,50.00 M60.00,60.00 L70.00,70.00',
    ],
    ['a trail of gaps only draws nothing', [[null, null]], ''],
  ])('trail: %s', (_, points, d) => {
    expect(trailPath(points.map(([valence, arousal], i) => ({ timestamp: i, valence, arousal })))).toBe(d);
  });

  it.each([
    ['large', 'large', 'max-w-xl'],
    ['the default', undefined, 'max-w-xs'],
    ['an unknown size', 'huge', 'max-w-xs'],
  ])('%s size sets the size of the plane', (_, size, cls) => {
    render(<EmotionMap size={size} faces={[{ id: 1, valence: 60, arousal: 40, valid: true }]} />);
    expect(screen.getByTestId('emotion-map-plane').className).toContain(cls);
  });
});
