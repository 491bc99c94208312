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
