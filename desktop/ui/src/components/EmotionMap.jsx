import { useState } from 'react';

export const FACE_DOT_COLORS = ['#3b82f6', '#22c55e', '#eab308', '#a855f7', '#ec4899'];
export const TRAIL_WINDOWS = { '1s': 1, '2s': 2, Inf: Infinity };

/** Chart points of the trail ending at time t. */
export function trailPoints(points, t, windowKey) {
  const span = TRAIL_WINDOWS[windowKey] ?? 2;
  return (points ?? []).filter((p) => p.timestamp <= t && p.timestamp >= t - span);
}

/**
 * The trail as an SVG path; points without valence or arousal (frames where
 * they were not measured) break it, and the next point starts a new piece.
 */
export function trailPath(points) {
  const parts = [];
  let pen = false;
  for (const p of points) {
    if (typeof p.valence !== 'number' || typeof p.arousal !== 'number') {
      pen = false;
      continue;
    }
    parts.push(`${pen ? 'L' : 'M'}${p.valence.toFixed(2)},${(100 - p.arousal).toFixed(2)}`);
    pen = true;
  }
  return parts.join(' ');
}

/** Sizes of the map: the workspace's panel and the live view's large map. */
export const MAP_SIZES = {
  normal: { box: 'max-w-xs', dot: 2.2, text: 'text-xs' },
  large: { box: 'max-w-xl', dot: 1.6, text: 'text-sm' },
};

/** Percent (0..100) back to the library's -1..1 range, two decimals. */
export function percentToUnit(p) {
  return (p / 50 - 1).toFixed(2);
}

/**
 * faces: [{ id, valence, arousal (percent), valid }]
 * trail: chart points { timestamp, valence, arousal } (percent)
 */
export default function EmotionMap({ faces = [], trail = [], time = 0, size = 'normal' }) {
  const [labels, setLabels] = useState(true);
  const [windowKey, setWindowKey] = useState('2s');
  const shown = trailPoints(trail, time, windowKey);
  const look = MAP_SIZES[size] ?? MAP_SIZES.normal;
  const path = shown.length > 1 ? trailPath(shown) : '';
  return (
    <section className="panel p-4" data-testid="emotion-map" data-size={MAP_SIZES[size] ? size : 'normal'}>
      <div className="mb-3 flex items-center justify-between">
        <h3 className="text-sm font-bold">Emotion Map</h3>
        <div className="flex gap-1 text-[10px]">
          {['Labels', 'None'].map((opt) => (
            <button
              type="button"
              key={opt}
              onClick={() => setLabels(opt === 'Labels')}
              className={`rounded px-2 py-0.5 ${labels === (opt === 'Labels') ? 'bg-secondary text-white' : 'bg-panel-border'}`}
            >
              {opt}
            </button>
          ))}
          <span className="mx-1" />
          {Object.keys(TRAIL_WINDOWS).map((k) => (
            <button type="button" key={k} onClick={() => setWindowKey(k)} className={`rounded px-2 py-0.5 ${windowKey === k ? 'bg-secondary text-white' : 'bg-panel-border'}`}>
              {k}
            </button>
          ))}
        </div>
      </div>
      <div className={`relative mx-auto aspect-square w-full ${look.box}`} data-testid="emotion-map-plane">
        <img src={labels ? '/emotion-map-labels.svg' : '/emotion-map.svg'} alt="Emotion map" className="absolute inset-0 h-full w-full rounded-lg" />
        <svg viewBox="0 0 100 100" className="absolute inset-0 h-full w-full" preserveAspectRatio="none">
          {path.includes('L') && <path d={path} fill="none" stroke="#58BEE6" strokeWidth="0.8" strokeOpacity="0.8" data-role="trail" />}
          {faces.map((f, i) =>
            f.valid ? (
              <circle
                key={`${f.id}-${i}`}
                cx={f.valence}
                cy={100 - f.arousal}
                r={look.dot}
                fill={FACE_DOT_COLORS[i % FACE_DOT_COLORS.length]}
                stroke="white"
                strokeWidth="0.6"
                data-role="face-dot"
              />
            ) : null,
          )}
        </svg>
      </div>
      <div className={`mt-3 space-y-1 ${look.text}`}>
        {faces.map((f, i) => (
          <div key={`${f.id}-${i}`} className="flex items-center gap-2">
            <span className="h-2 w-2 rounded-full" style={{ backgroundColor: FACE_DOT_COLORS[i % FACE_DOT_COLORS.length] }} />
            <span>
              {'User ID: '}
              {f.id}
            </span>
            <span className="ml-auto font-mono">{f.valid ? `V ${percentToUnit(f.valence)} · A ${percentToUnit(f.arousal)}` : 'Analyzing...'}</span>
          </div>
        ))}
      </div>
    </section>
  );
}
