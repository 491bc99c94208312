import { EMOTION_COLORS, capitalise } from '../lib/emotions.js';

/** Emotion averages sorted descending, zero values left out. */
export function distributionEntries(averages) {
  return Object.entries(averages ?? {})
    .filter(([, v]) => typeof v === 'number' && v > 0)
    .sort((a, b) => b[1] - a[1]);
}

export default function EmotionalDistribution({ averages, colors = EMOTION_COLORS }) {
  const entries = distributionEntries(averages);
  return (
    <section className="panel p-4" data-testid="emotional-distribution">
      <h3 className="mb-3 text-sm font-bold">Emotional Distribution</h3>
      <div className="space-y-2">
        {entries.map(([name, value]) => (
          <div key={name} className="text-xs" data-emotion={name}>
            <div className="mb-0.5 flex justify-between">
              <span className="font-medium">{capitalise(name)}</span>
              <span className="font-mono">{value.toFixed(1)}%</span>
            </div>
            <div className="h-2 overflow-hidden rounded-full bg-panel-border">
              <div className="h-full rounded-full" style={{ width: `${Math.min(100, value)}%`, backgroundColor: colors[name.toLowerCase()] ?? '#94a3b8' }} />
            </div>
          </div>
        ))}
      </div>
    </section>
  );
}
