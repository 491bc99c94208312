// Reading the results CSV by column name, picking subjects and computing the
// session statistics, chart series and overlay frame map of the workspace.
// Everything here is pure: rows in, records out.

import Papa from 'papaparse';
import { EMOTIONS, emotionColumn } from './emotions.js';

export const ASSUMED_FPS = 30;
export const REDUCED_FPS = 15;
export const SUBJECT_THRESHOLD = 30;
export const CHART_BUDGET = 2000;
export const ANALYSIS_WIDTH = 1280;
export const DEFAULT_NATIVE_WIDTH = 1920;

export const COL = {
  frameIndex: 'Frame Index',
  faceId: 'Face ID Current',
  faceValid: 'Face Detection Valid',
  faceX: 'Face Detection X',
  faceY: 'Face Detection Y',
  faceW: 'Face Detection Width',
  faceH: 'Face Detection Height',
  valence: 'Affect Valence',
  arousal: 'Affect Arousal',
  zoneConfidence: 'Emotion Zone Confidence',
  gazeValid: 'Gaze Valid',
  gazeYaw: 'Gaze Angle Mean Yaw',
  gazePitch: 'Gaze Angle Mean Pitch',
  visibility: 'ImHO Visibility Score',
};

export const LANDMARK_COUNT = 68;

/** Parses results-file text: header mode, numbers detected, empty lines skipped. */
export function parseResultsCsv(text) {
  const result = Papa.parse(text ?? '', { header: true, dynamicTyping: true, skipEmptyLines: true });
  return { rows: result.data, fields: result.meta.fields ?? [] };
}

/** Writes rows back to CSV text with the given header order. */
export function rowsToCsv(rows, fields) {
  return Papa.unparse({ fields, data: rows.map((r) => fields.map((f) => (r[f] === undefined || r[f] === null ? '' : r[f]))) });
}

/** A flag column is set when it holds the number 1, true or the text "1". */
export function isSet(v) {
  return v === 1 || v === true || v === '1';
}

/** A numeric column; missing or non-numeric values count as 0. */
export function num(v) {
  if (typeof v === 'number') return Number.isFinite(v) ? v : 0;
  if (typeof v === 'boolean') return v ? 1 : 0;
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

function faceIdOf(row) {
  const v = row[COL.faceId];
  if (v === undefined || v === null || v === '') return null;
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : null;
}

/** Face ids counted in more than 30 rows with a valid face detection, ascending. */
export function findSubjects(rows) {
  const counts = new Map();
  for (const row of rows) {
    const id = faceIdOf(row);
    if (id === null || id === -1) continue;
    if (!isSet(row[COL.faceValid])) continue;
    counts.set(id, (counts.get(id) ?? 0) + 1);
  }
  return [...counts.entries()]
    .filter(([, n]) => n > SUBJECT_THRESHOLD)
    .map(([id]) => id)
    .sort((a, b) => a - b);
}

/** Keeps the selection when it is a subject, else the first subject (or null). */
export function chooseSubject(subjects, selected) {
  if (selected !== null && selected !== undefined && subjects.includes(selected)) return selected;
  return subjects.length ? subjects[0] : null;
}

/** Scale from the analysed frame (at most 1280 wide) to the native video. */
export function overlayScale(nativeWidth) {
  return nativeWidth > ANALYSIS_WIDTH ? nativeWidth / ANALYSIS_WIDTH : 1;
}

/**
 * Dominant emotion of a set of averages: the reduction starts at neutral and
 * the later emotion of the statistics order wins ties. When every average is
 * 0 nothing dominates and the answer is NEUTRAL.
 */
export function dominantEmotion(averages) {
  const allZero = EMOTIONS.every((e) => !(averages[e] > 0));
  if (allZero) return { name: 'NEUTRAL', value: averages.neutral ?? 0 };
  let best = 'neutral';
  for (const e of EMOTIONS) {
    if ((averages[e] ?? 0) >= (averages[best] ?? 0)) best = e;
  }
  return { name: best.toUpperCase(), value: averages[best] ?? 0 };
}

/** Valence transitions and arousal spikes over consecutive rows (missing values are 0). */
export function countTransitions(rows) {
  let positive = 0;
  let negative = 0;
  let spikes = 0;
  for (let i = 1; i < rows.length; i++) {
    const pv = num(rows[i - 1][COL.valence]);
    const cv = num(rows[i][COL.valence]);
    const pa = num(rows[i - 1][COL.arousal]);
    const ca = num(rows[i][COL.arousal]);
    if (pv <= 0 && cv > 0) positive++;
    if (pv >= 0 && cv < 0) negative++;
    if (ca - pa > 0.3) spikes++;
  }
  return { positive, negative, spikes };
}

export function thinningStep(n) {
  return Math.max(1, Math.floor(n / CHART_BUDGET));
}

export function toPercent(v) {
  return ((num(v) + 1) / 2) * 100;
}

/** One chart point of a row at its timestamp. */
export function chartPoint(row, timestamp) {
  const point = { time: `${timestamp.toFixed(1)}s`, timestamp };
  for (const e of EMOTIONS) point[e] = num(row[emotionColumn(e)]) * 100;
  point.valence = toPercent(row[COL.valence]);
  point.arousal = toPercent(row[COL.arousal]);
  return point;
}

/** Session timing: last frame, duration and fps. */
export function sessionTiming(rows, videoDuration) {
  const last = rows.length ? num(rows[rows.length - 1][COL.frameIndex]) : 0;
  const lastFrame = last > 0 ? last : rows.length;
  const duration = videoDuration > 0 ? videoDuration : lastFrame / ASSUMED_FPS;
  const fps = duration > 0 ? lastFrame / duration : ASSUMED_FPS;
  return { lastFrame, duration, fps };
}

export function emptyStats() {
  return {
    fps: ASSUMED_FPS,
    frameCount: 0,
    duration: 0,
    avgConfidence: 0,
    faceValidity: 0,
    gazeValidity: 0,
    avgGazeAngle: 0,
    reliability: 0,
    overallValence: 0,
    dominantEmotion: { name: 'N/A', value: 0 },
    leastEmotion: { name: 'N/A', value: 0 },
    highestPeak: { name: 'N/A', value: 0 },
    emotionAverages: {},
    emotionConfidenceAverages: {},
    videoUrl: null,
    positiveTransitions: 0,
    negativeTransitions: 0,
    volatility: 0,
    spikes: 0,
  };
}

/**
 * Statistics, chart series and emotion-map series of one subject.
 * Answers null when the subject has no rows.
 */
export function subjectStatistics(rows, subject, { videoDuration = 0, videoUrl = null } = {}) {
  const { duration, fps } = sessionTiming(rows, videoDuration);
  const subjectRows = rows.filter((r) => faceIdOf(r) === subject && subject !== null);
  const n = subjectRows.length;
  if (n === 0) return null;

  const { positive, negative, spikes } = countTransitions(subjectRows);
  let confidence = 0;
  let valence = 0;
  let faceValid = 0;
  let gazeValid = 0;
  let visibility = 0;
  const emotionSums = Object.fromEntries(EMOTIONS.map((e) => [e, 0]));
  for (const r of subjectRows) {
    confidence += num(r[COL.zoneConfidence]);
    valence += num(r[COL.valence]);
    if (isSet(r[COL.faceValid])) faceValid++;
    if (isSet(r[COL.gazeValid])) gazeValid++;
    visibility += num(r[COL.visibility]);
    for (const e of EMOTIONS) emotionSums[e] += num(r[emotionColumn(e)]) * 100;
  }
  const emotionAverages = Object.fromEntries(EMOTIONS.map((e) => [e, emotionSums[e] / n]));

  const stats = {
    ...emptyStats(),
    fps,
    frameCount: n,
    duration,
    avgConfidence: (confidence / n) * 100,
    faceValidity: (faceValid / n) * 100,
    gazeValidity: (gazeValid / n) * 100,
    reliability: (visibility / n) * 100,
    overallValence: ((valence / n + 1) / 2) * 100,
    dominantEmotion: dominantEmotion(emotionAverages),
    emotionAverages,
    videoUrl,
    positiveTransitions: positive,
    negativeTransitions: negative,
    volatility: ((positive + negative) / n) * 100,
    spikes,
  };

  const step = thinningStep(n);
  const chartData = [];
  for (let i = 0; i < n; i += step) {
    chartData.push(chartPoint(subjectRows[i], num(subjectRows[i][COL.frameIndex]) / fps));
  }
  const mapSeries = subjectRows.map((r) => ({
    timestamp: num(r[COL.frameIndex]) / fps,
    valence: toPercent(r[COL.valence]),
    arousal: toPercent(r[COL.arousal]),
  }));
  return { stats, chartData, mapSeries };
}

/** Index of the last element whose key is not after `t` (-1 when all are after). */
export function lastIndexAtOrBefore(sorted, t, key = (x) => x) {
  let lo = 0;
  let hi = sorted.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (key(sorted[mid]) <= t) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

/** The emotion-map point at playback time t: the last one not after t. */
export function mapPointAt(series, t) {
  const i = lastIndexAtOrBefore(series, t, (p) => p.timestamp);
  return i >= 0 ? series[i] : null;
}

/** Overlay frame map of every face of every row, in native video pixels. */
export function buildOverlayMap(rows, scale) {
  const byFrame = new Map();
  for (const r of rows) {
    const frame = num(r[COL.frameIndex]);
    const landmarks = new Array(LANDMARK_COUNT * 2);
    let landmarkCount = 0;
    for (let i = 0; i < LANDMARK_COUNT; i++) {
      const x = num(r[`Face Landmarks X${i}`]) * scale;
      const y = num(r[`Face Landmarks Y${i}`]) * scale;
      landmarks[2 * i] = x;
      landmarks[2 * i + 1] = y;
      if (x !== 0 || y !== 0) landmarkCount++;
    }
    const face = {
      id: faceIdOf(r),
      faceX: num(r[COL.faceX]) * scale,
      faceY: num(r[COL.faceY]) * scale,
      faceW: num(r[COL.faceW]) * scale,
      faceH: num(r[COL.faceH]) * scale,
      faceValid: isSet(r[COL.faceValid]),
      gazeYaw: num(r[COL.gazeYaw]),
      gazePitch: num(r[COL.gazePitch]),
      gazeValid: isSet(r[COL.gazeValid]),
      landmarks,
      landmarkCount,
    };
    if (!byFrame.has(frame)) byFrame.set(frame, []);
    byFrame.get(frame).push(face);
  }
  const frames = [...byFrame.keys()].sort((a, b) => a - b);
  return { byFrame, frames, times: null };
}

/**
 * Real presentation time of every overlay frame from the video's frame
 * timestamps. After a reduced-rate analysis frame f was taken at f / 15 s of
 * the source, so it maps to the last timestamp not after f / 15; otherwise it
 * maps to timestamp number f. Null (use assumed fps) when any frame has no time.
 */
export function realFrameTimes(frames, timestamps, reducedRate) {
  if (!Array.isArray(timestamps) || timestamps.length === 0) return null;
  const times = new Map();
  const sorted = reducedRate ? [...timestamps].sort((a, b) => a - b) : null;
  for (const f of frames) {
    if (f < 0) return null;
    let t;
    if (reducedRate) {
      const i = lastIndexAtOrBefore(sorted, f / REDUCED_FPS + 1e-9);
      t = i >= 0 ? sorted[i] : undefined;
    } else {
      t = timestamps[f];
    }
    if (typeof t !== 'number' || !Number.isFinite(t)) return null;
    times.set(f, t);
  }
  return times;
}

/** Everything the workspace shows of one parsed results file. */
export function analyseResults(rows, { selected = null, videoDuration = 0, nativeWidth = DEFAULT_NATIVE_WIDTH, videoUrl = null, timestamps = null, reducedRate = false } = {}) {
  const subjects = findSubjects(rows);
  const subject = chooseSubject(subjects, selected);
  const scale = overlayScale(nativeWidth);
  const overlay = buildOverlayMap(rows, scale);
  overlay.times = realFrameTimes(overlay.frames, timestamps, reducedRate);
  const result = subject === null ? null : subjectStatistics(rows, subject, { videoDuration, videoUrl });
  const timing = sessionTiming(rows, videoDuration);
  return { subjects, subject, scale, overlay, fps: timing.fps, ...(result ?? { stats: null, chartData: [], mapSeries: [] }) };
}
