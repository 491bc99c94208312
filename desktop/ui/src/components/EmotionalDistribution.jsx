import { EMOTION_COLORS, capitalise, roundToTenths } from '../lib/emotions.js';

/**
 * The shown entries: shares sorted descending (equal shares by name), zero values left out, each
 * rounded to one decimal so that the shown figures add up to 100.
 */
export function distributionEntries(shares) {
  const entries = Object.entries(shares ?? {})
    .filter(([, v]) => typeof v === 'number' && v > 0)
    .sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
  return roundToTenths(entries);
}

/** The line under the heading that says what the figures are. */
export function distributionCaption(frames) {
  if (!(frames > 0)) return 'No frame has a valid emotion reading.';
  return `Shares of the ${frames} frame${frames === 1 ? '' : 's'} with a valid emotion reading, by the emotion each frame showed; together 100%.`;
}

/**
 * "Emotional Distribution": for each emotion, the share of the valid frames
 * in which it was the emotion shown. Frames without a valid emotion reading
 * (a face's first second, lost frames) are left out.
 */
export default function EmotionalDistribution({ shares, frames, colors = EMOTION_COLORS }) {
  const entries = distributionEntries(shares);
  return (
    <section className="panel p-4" data-testid="emotional-distribution">
      <h3 className="text-sm font-bold">Emotional Distribution</h3>
      <p className="mb-3 text-[11px] text-muted" data-testid="distribution-caption">
        {distributionCaption(frames)}
      </p>
      <div className="space-y-2">
        {entries.map(([name, value]) => (
          <div key={name} className="text-xs" data-emotion={name}>
            <div className="mb-0.5 flex justify-between">
              <span className="font-medium">{capitalise(name)}</span>
              <span className="font-mono" data-role="share">{`${value.toFixed(1)}%`}</span>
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
