// Statistics of the session report window. Rows arrive from the backend as
// objects mapping each results-file header to its text value; everything here
// is pure: rows in, records out.

import { ACTION_UNITS } from './actionUnits.js';
import { capitalise, dominantEmotion, emotionShares } from './emotions.js';
import { CHART_BUDGET } from './results.js';
import { chooseSubject, faceFinding, findSubjectKeys, identityNote, isUnidentified, subjectKeyOf } from './subjects.js';
import { actionUnitPercent, toPercent } from './values.js';

export const REPORT_FPS = 30;
export const REPORT_SUBJECT_THRESHOLD = 30;
export const LOW_RELIABILITY = 75;

/** Emotion order of the report (statistics, ties and chart lines). */
export const REPORT_EMOTIONS = ['surprised', 'shocked', 'sad', 'horrified', 'ecstatic', 'angry', 'happy', 'neutral'];

export const REPORT_COLORS = {
  surprised: '#FDE68A',
  shocked: '#FCA5A5',
  sad: '#60A5FA',
  horrified: '#C084FC',
  ecstatic: '#F472B6',
  angry: '#EF4444',
  happy: '#34D399',
  neutral: '#94A3B8',
  Valence: '#58BEE6',
  Arousal: '#BEA6F2',
};

export const HEAD_LIMITS = { yaw: 35, pitch: 15, roll: 25 };

const COLUMNS = {
  faceId: 'Face ID Current',
  frameIndex: 'Frame Index',
  faceDetected: 'Face Detection Valid',
  valence: 'Affect Valence',
  arousal: 'Affect Arousal',
  gazeYaw: 'Gaze Angle Mean Yaw',
  gazePitch: 'Gaze Angle Mean Pitch',
  gazeValid: 'Gaze Valid',
  headYaw: 'Head Orientation Yaw',
  headPitch: 'Head Orientation Pitch',
  headRoll: 'Head Orientation Roll',
  affectValid: 'Affect Valid',
  emotionValid: 'Emotion Zone Valid',
  poseValid: 'Head Orientation Valid',
  actionUnitsValid: 'Action Units Valid',
};
for (const e of REPORT_EMOTIONS) COLUMNS[e] = `Emotion Zone ${capitalise(e)} Probability`;

// Older files carry the head angles under short names.
const FALLBACK = { headYaw: 'yaw', headPitch: 'pitch', headRoll: 'roll' };

/** A row's text for a short key; a missing column reads as "0". */
export function field(row, key) {
  const column = COLUMNS[key] ?? key;
  if (row && Object.hasOwn(row, column) && row[column] !== undefined && row[column] !== null) return String(row[column]);
  const fallback = FALLBACK[key];
  if (fallback && row && Object.hasOwn(row, fallback) && row[fallback] !== undefined && row[fallback] !== null) return String(row[fallback]);
  return '0';
}

/** A row's number for a short key; text that is not a number reads as 0. */
export function value(row, key) {
  const n = parseFloat(field(row, key));
  return Number.isFinite(n) ? n : 0;
}

function flag(row, key) {
  return field(row, key).trim() === '1';
}

/**
 * Whether a row's group (key of its "... Valid" column) carries measured
 * values; in a file written without that column, whether the row has a face.
 * Rows of a face's first second and of frames where it was lost hold zeros
 * instead, which no statistic of those values may count.
 */
export function groupValid(row, key) {
  const column = COLUMNS[key];
  if (row && Object.hasOwn(row, column) && row[column] !== undefined && row[column] !== null) return flag(row, key);
  return flag(row, 'faceDetected');
}

/**
 * The subject found in the most rows (rows that belong to no subject are
 * skipped: placeholders, blank frames, unreadable ids); the earliest wins ties.
 * Faces without an identity count per track (see subjects.js).
 */
export function mostFrequentSubject(rows) {
  const counts = new Map();
  let best = null;
  for (const r of rows ?? []) {
    const id = subjectKeyOf(r);
    if (id === null) continue;
    const n = (counts.get(id) ?? 0) + 1;
    counts.set(id, n);
    if (best === null || n > counts.get(best)) best = id;
  }
  return best;
}

/**
 * Subjects with a valid detection in more than 30 rows: identities ascending,
 * then faces without an identity, one per track. Rows of unfollowed
 * detections (id -1) are placeholders, never a subject.
 */
export function reportSubjects(rows) {
  return findSubjectKeys(rows);
}

/**
 * The subject actually shown: the selection when it is a subject, else the
 * first subject; with no subject at all the selection (the most frequent id)
 * stays, so a short session still shows its one face.
 */
export function effectiveSubject(subjects, selected) {
  return chooseSubject(subjects, selected) ?? selected ?? null;
}

/** Dominant emotion in the report's order (see emotions.js). */
export function reportDominant(averages) {
  return dominantEmotion(averages, REPORT_EMOTIONS);
}

/**
 * Valence transitions, arousal spikes and volatility over consecutive rows;
 * callers pass the rows whose affect is valid.
 */
export function reportTransitions(rows) {
  const out = { positive: 0, negative: 0, spikes: 0, volatility: 0 };
  if (!rows || rows.length < 2) return out;
  let change = 0;
  for (let i = 1; i < rows.length; i++) {
    const pv = value(rows[i - 1], 'valence');
    const cv = value(rows[i], 'valence');
    const pa = value(rows[i - 1], 'arousal');
    const ca = value(rows[i], 'arousal');
    if (pv <= 0 && cv > 0) out.positive++;
    if (pv >= 0 && cv < 0) out.negative++;
    if (ca - pa > 0.3) out.spikes++;
    change += Math.abs(cv - pv) + Math.abs(ca - pa);
  }
  out.volatility = (change / rows.length) * 100;
  return out;
}

/** Head-pose limits over the valid rows: per-angle deviations, alerts and their bars. */
export function headPoseCompliance(validRows) {
  const counts = { yaw: 0, pitch: 0, roll: 0 };
  let alerts = 0;
  for (const r of validRows) {
    const yaw = Math.abs(value(r, 'headYaw')) > HEAD_LIMITS.yaw;
    const pitch = Math.abs(value(r, 'headPitch')) > HEAD_LIMITS.pitch;
    const roll = Math.abs(value(r, 'headRoll')) > HEAD_LIMITS.roll;
    if (yaw) counts.yaw++;
    if (pitch) counts.pitch++;
    if (roll) counts.roll++;
    if (yaw || pitch || roll) alerts++;
  }
  const n = validRows.length;
  const bar = (c) => (n ? Math.min((c / n) * 500, 100) : 0);
  return {
    counts,
    alerts,
    extremeFrequency: n ? (alerts / n) * 100 : 0,
    bars: { yaw: bar(counts.yaw), pitch: bar(counts.pitch), roll: bar(counts.roll) },
  };
}

/** Peak of each shown action unit over the valid rows, in percent of the 0-5 scale. */
export function actionUnitPeaks(validRows) {
  const peaks = {};
  for (const au of ACTION_UNITS) {
    let max = 0;
    let any = false;
    for (const r of validRows) {
      const v = actionUnitPercent(value(r, `Action Units ${au}`));
      if (!any || v > max) max = v;
      any = true;
    }
    peaks[au] = any ? max : 0;
  }
  return peaks;
}

/** The line shown for a low-reliability session, or null. */
export function lowReliabilityText(faceValidity) {
  if (!(faceValidity < LOW_RELIABILITY)) return null;
  return `Tracking loss detected for ${(100 - faceValidity).toFixed(1)}% of duration.`;
}

/**
 * Everything the report shows for one subject. R are the subject's rows, H
 * those with a valid face detection. Face validity, reliability, gaze
 * validity, the frame count and duration are about R as the file has it;
 * every statistic of measured values (averages, shares, the dominant
 * emotion, transitions, spikes, volatility, head pose, muscle peaks) takes
 * only the rows whose group is valid.
 */
export function reportStatistics(rows, selected, duration) {
  const all = rows ?? [];
  const subjects = reportSubjects(all);
  const subject = effectiveSubject(subjects, selected);
  const R = subject === null ? [] : all.filter((r) => subjectKeyOf(r) === subject);
  const H = R.filter((r) => flag(r, 'faceDetected'));
  const affectRows = R.filter((r) => groupValid(r, 'affectValid'));
  const fps = duration > 0 && R.length ? R.length / duration : REPORT_FPS;
  const frameCount = new Set(R.map((r) => field(r, 'frameIndex'))).size;
  const transitions = reportTransitions(affectRows);

  const stats = {
    fps,
    frameCount,
    overallValence: 50,
    faceValidity: 0,
    reliability: 0,
    duration: 0,
    dominantEmotion: { name: 'NEUTRAL', value: 0 },
    gazeValidity: 0,
    emotionAverages: {},
    emotionShares: {},
    emotionFrames: 0,
    affectFrames: affectRows.length,
    positiveTransitions: transitions.positive,
    negativeTransitions: transitions.negative,
    spikes: transitions.spikes,
    volatility: transitions.volatility,
  };
  if (frameCount > 0 && H.length > 0) {
    const emotionRows = H.filter((r) => groupValid(r, 'emotionValid'));
    const measured = H.filter((r) => groupValid(r, 'affectValid'));
    const averages = {};
    for (const e of REPORT_EMOTIONS) averages[e] = emotionRows.length ? (emotionRows.reduce((s, r) => s + value(r, e), 0) / emotionRows.length) * 100 : 0;
    const { shares, frames } = emotionShares(emotionRows, REPORT_EMOTIONS, (r, e) => value(r, e));
    stats.emotionAverages = averages;
    stats.emotionShares = shares;
    stats.emotionFrames = frames;
    stats.dominantEmotion = reportDominant(averages);
    if (measured.length) stats.overallValence = toPercent(measured.reduce((s, r) => s + value(r, 'valence'), 0) / measured.length);
    stats.faceValidity = (H.length / frameCount) * 100;
    stats.reliability = stats.faceValidity;
    stats.duration = frameCount / fps;
    stats.gazeValidity = (R.filter((r) => flag(r, 'gazeValid')).length / frameCount) * 100;
  }

  return {
    subjects,
    subject,
    rows: R,
    validRows: H,
    stats,
    headPose: headPoseCompliance(H.filter((r) => groupValid(r, 'poseValid'))),
    peaks: actionUnitPeaks(H.filter((r) => groupValid(r, 'actionUnitsValid'))),
    lowReliability: lowReliabilityText(stats.faceValidity),
    finding: faceFinding(all, subjects),
    note: isUnidentified(subject) ? identityNote(R) : null,
  };
}

/**
 * Chart points of the subject's rows: row i at i / fps; emotions and affect
 * in percent, null (a gap in the lines) where the row's group is not valid.
 */
export function reportChartData(subjectRows, fps) {
  const n = subjectRows.length;
  const step = Math.max(1, Math.floor(n / CHART_BUDGET));
  const data = [];
  for (let i = 0; i < n; i += step) {
    const r = subjectRows[i];
    const p = { timestamp: i / fps };
    const emotions = groupValid(r, 'emotionValid');
    for (const e of REPORT_EMOTIONS) p[e] = emotions ? value(r, e) * 100 : null;
    const affect = groupValid(r, 'affectValid');
    p.Valence = affect ? toPercent(value(r, 'valence')) : null;
    p.Arousal = affect ? toPercent(value(r, 'arousal')) : null;
    data.push(p);
  }
  return { data, end: n ? (n - 1) / fps : 0 };
}

function isNumberText(text) {
  return text.trim() !== '' && Number.isFinite(Number(text));
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/** Gaze glows on a square canvas of the given width. */
export function gazeGlows(subjectRows, width = 600) {
  const glows = [];
  for (const r of subjectRows) {
    if (field(r, 'faceDetected').trim() === '0') continue;
    const yawText = field(r, 'gazeYaw');
    const pitchText = field(r, 'gazePitch');
    if (!isNumberText(yawText) || !isNumberText(pitchText)) continue;
    const yaw = Number(yawText);
    const pitch = Number(pitchText);
    if (yaw === 0 && pitch === 0) continue;
    glows.push({
      x: clamp(((yaw + 45) / 90) * width, 0, width),
      // Gaze pitch is positive downwards, so a raised gaze glows in the upper half.
      y: clamp(((pitch + 45) / 90) * width, 0, width),
      alpha: flag(r, 'gazeValid') ? 0.22 : 0.07,
    });
  }
  return glows;
}

/** The text centred on the gaze map when nothing was drawn. */
export function gazeMapLabel(glows) {
  return glows.length ? null : 'NO GAZE DATA';
}

/** Valence-arousal glows on a square canvas of the given width: rows with a face and measured affect. */
export function vaGlows(subjectRows, width = 600) {
  return subjectRows
    .filter((r) => flag(r, 'faceDetected') && groupValid(r, 'affectValid'))
    .map((r) => ({ x: ((value(r, 'valence') + 1) / 2) * width, y: width - ((value(r, 'arousal') + 1) / 2) * width, alpha: 0.2 }));
}
