// Emotion names, their results-file columns, chart order and colours.

/** Order used for statistics (and for ties when choosing the dominant emotion). */
export const EMOTIONS = ['happy', 'ecstatic', 'surprised', 'neutral', 'sad', 'angry', 'shocked', 'horrified'];

/** Order of the emotion lines in the charts. */
export const CHART_EMOTIONS = ['surprised', 'shocked', 'sad', 'horrified', 'ecstatic', 'angry', 'happy', 'neutral'];

export const EMOTION_COLORS = {
  angry: '#ef4444',
  ecstatic: '#f59e0b',
  happy: '#10b981',
  horrified: '#7c3aed',
  neutral: '#94a3b8',
  sad: '#3b82f6',
  shocked: '#ec4899',
  surprised: '#06b6d4',
};

export const VALENCE_COLOR = '#58BEE6';
export const AROUSAL_COLOR = '#BEA6F2';

export function capitalise(name) {
  return name ? name[0].toUpperCase() + name.slice(1) : name;
}

/** "Emotion Zone Happy Probability" for "happy". */
export function emotionColumn(name) {
  return `Emotion Zone ${capitalise(name)} Probability`;
}

/**
 * Dominant emotion of a set of averages (emotion -> average): the reduction
 * starts at neutral and the later emotion of `order` wins ties. When no
 * average is above 0 nothing dominates and the answer is NEUTRAL. The
 * workspace uses the statistics order, the report its own.
 */
export function dominantEmotion(averages, order = EMOTIONS) {
  const a = averages ?? {};
  if (order.every((e) => !(a[e] > 0))) return { name: 'NEUTRAL', value: a.neutral ?? 0 };
  let best = 'neutral';
  for (const e of order) {
    if ((a[e] ?? 0) >= (a[best] ?? 0)) best = e;
  }
  return { name: best.toUpperCase(), value: a[best] ?? 0 };
}

/**
 * The emotion a frame showed: its "Emotion Zone" label when that names one of
 * `emotions`, else the one of largest probability (the earlier of `emotions`
 * on ties); null when neither says anything.
 */
export function frameEmotion(row, emotions, probability) {
  const label = String(row?.['Emotion Zone'] ?? '')
    .trim()
    .toLowerCase();
  if (emotions.includes(label)) return label;
  let best = null;
  let bestValue = 0;
  for (const e of emotions) {
    const v = probability(row, e);
    if (v > bestValue) {
      best = e;
      bestValue = v;
    }
  }
  return best;
}

/**
 * Shares of frames by the emotion each showed, in percent of the frames
 * counted (so they add up to 100). `rows` should hold only frames with a
 * valid emotion reading. Answers { shares, frames }.
 */
export function emotionShares(rows, emotions, probability) {
  const counts = Object.fromEntries(emotions.map((e) => [e, 0]));
  let frames = 0;
  for (const r of rows ?? []) {
    const e = frameEmotion(r, emotions, probability);
    if (e === null) continue;
    counts[e]++;
    frames++;
  }
  const shares = Object.fromEntries(emotions.map((e) => [e, frames ? (counts[e] / frames) * 100 : 0]));
  return { shares, frames };
}

/**
 * Percentages rounded to one decimal so that the shown figures still add up
 * to their exact total (largest remainder). Entries: [[name, value], ...].
 */
export function roundToTenths(entries) {
  const total = Math.round(entries.reduce((s, [, v]) => s + v, 0) * 10);
  const scaled = entries.map(([name, v], i) => ({ name, i, tenths: Math.floor(v * 10 + 1e-9), rest: v * 10 - Math.floor(v * 10 + 1e-9) }));
  let missing = total - scaled.reduce((s, e) => s + e.tenths, 0);
  for (const e of [...scaled].sort((a, b) => b.rest - a.rest || a.i - b.i)) {
    if (missing <= 0) break;
    e.tenths++;
    missing--;
  }
  return scaled.map((e) => [e.name, e.tenths / 10]);
}
