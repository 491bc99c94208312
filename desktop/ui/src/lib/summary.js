// The "Report Summary" panel's figures and sentences, from a statistics record.

export function reportSummary(stats) {
  const s = stats ?? {};
  const overall = s.overallValence ?? 50;
  const v = overall / 50 - 1;
  const positive = s.positiveTransitions ?? 0;
  const negative = s.negativeTransitions ?? 0;
  const volatility = s.volatility ?? 0;
  const spikes = s.spikes ?? 0;
  const frameCount = s.frameCount ?? 0;
  const faceValidity = s.faceValidity ?? 0;
  const dominant = s.dominantEmotion?.name ?? 'N/A';
  const trend = v > 0.1 ? 'positive' : v < -0.1 ? 'negative' : 'neutral';
  const profile = volatility > 15 ? 'highly dynamic' : volatility > 5 ? 'active' : 'stable';
  const dropped = frameCount - Math.round((faceValidity / 100) * frameCount);
  const duration = s.duration ?? 0;

  const overview =
    'Over a duration of ' +
    duration.toFixed(1) +
    's' +
    ', the subject demonstrated a ' +
    profile +
    ' emotional profile. The system logged ' +
    positive +
    ' positive shifts' +
    ' ' +
    'and ' +
    negative +
    ' negative shifts' +
    ' across the valence axis.';
  const arousal =
    spikes > 0
      ? 'Significant physiological reactions were detected, with ' +
        spikes +
        ' arousal spikes' +
        ' identified. This suggests high engagement or reactive responses to external stimuli during the session.'
      : 'No significant arousal spikes were detected, indicating a steady physiological state.';
  const note = dropped > 10 ? 'Note: ' + dropped + ' frames were dropped due to occlusion. This may slightly impact the calculated volatility score.' : null;
  const conclusion =
    'The analysis indicates a ' +
    trend +
    ' trend' +
    '. The subject remained primarily in a ' +
    String(dominant).toLowerCase() +
    ' state, with a total mood shift rate of ' +
    volatility.toFixed(1) +
    '%' +
    '.';

  return {
    valence: v,
    valenceText: v.toFixed(2),
    dominant,
    moodShifts: positive + negative,
    reliability: s.reliability ?? 0,
    trend,
    profile,
    dropped,
    overview,
    arousal,
    note,
    conclusion,
  };
}
