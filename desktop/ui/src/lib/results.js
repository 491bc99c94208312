// Reading the results CSV by column name, picking subjects and computing the
// session statistics, chart series and overlay frame map of the workspace.
// Everything here is pure: rows in, records out.

import Papa from 'papaparse';
import { EMOTIONS, dominantEmotion, emotionColumn, emotionShares } from './emotions.js';
import { groupValid, isSet, num, toPercent } from './values.js';
import { chooseSubject, faceFinding, findSubjectKeys, identityNote, isUnidentified, subjectKeyOf, SUBJECT_THRESHOLD } from './subjects.js';

export { chooseSubject, dominantEmotion, isSet, num, SUBJECT_THRESHOLD, toPercent };

export const ASSUMED_FPS = 30;
export const REDUCED_FPS = 15;
export const CHART_BUDGET = 2000;
export const ANALYSIS_WIDTH = 1280;
export const DEFAULT_NATIVE_WIDTH = 1920;

export const COL = {
  frameIndex: 'Frame Index',
  frameWidth: 'Frame Width',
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
  affectValid: 'Affect Valid',
  zoneValid: 'Emotion Zone Valid',
  detectionIndex: 'Detection Index',
};

export const LANDMARK_COUNT = 68;

/** Parses results-file text: header mode, numbers detected, empty lines skipped. */
export function parseResultsCsv(text) {
  const result = Papa.parse(text ?? '', { header: true, dynamicTyping: true, skipEmptyLines: true });
  return { rows: result.data, fields: result.meta.fields ?? [] };
}

// A text cell that a spreadsheet would run as a formula: it begins with =, +, @, a tab, a
// carriage return, or a minus sign that does not start a number ("-0.5", "-inf" and "-nan" are
// values of the results file, "-1+cmd|..." is not).
const FORMULA_CELL = /^(?:[=+@\t\r]|-(?!(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?$|inf(?:inity)?$|nan$))/i;

/** Writes rows back to CSV text with the given header order; formula-like text cells get a leading apostrophe. */
export function rowsToCsv(rows, fields) {
  return Papa.unparse({ fields, data: rows.map((r) => fields.map((f) => (r[f] === undefined || r[f] === null ? '' : r[f]))) }, { escapeFormulae: FORMULA_CELL });
}

function faceIdOf(row) {
  const v = row[COL.faceId];
  if (v === undefined || v === null || v === '') return null;
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : null;
}

/**
 * Subjects: identities with more than 30 rows of a valid face detection,
 * ascending, then the faces without an identity, one per track, that pass the
 * same threshold (see subjects.js).
 */
export function findSubjects(rows) {
  return findSubjectKeys(rows);
}

/** Whether a row's valence and arousal are measured values. */
export function affectValid(row) {
  return groupValid(row, COL.affectValid);
}

/** Whether a row's emotion-zone probabilities are measured values. */
export function emotionsValid(row) {
  return groupValid(row, COL.zoneValid);
}

/**
 * The width of the frames the results file was analysed at ("Frame Width" of its first row with
 * one), or null. A video up to 1280 pixels wide is analysed at its own width, a wider one at 1280.
 */
export function analysedWidth(rows) {
  const row = rows.find((r) => num(r[COL.frameWidth]) > 0);
  return row ? num(row[COL.frameWidth]) : null;
}

/** Scale from the analysed frame (at most 1280 wide) to the native video. */
export function overlayScale(nativeWidth) {
  return nativeWidth > ANALYSIS_WIDTH ? nativeWidth / ANALYSIS_WIDTH : 1;
}

/**
 * Valence transitions and arousal spikes over consecutive rows (missing values
 * are 0). Callers pass only rows whose affect is valid: a row that carries no
 * measurement would otherwise count as a step to 0 and back.
 */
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

/**
 * One chart point of a row at its timestamp. Values the row does not carry
 * (its group is not valid) are null, which the charts draw as a gap.
 */
export function chartPoint(row, timestamp) {
  const point = { time: `${timestamp.toFixed(1)}s`, timestamp };
  const emotions = emotionsValid(row);
  for (const e of EMOTIONS) point[e] = emotions ? num(row[emotionColumn(e)]) * 100 : null;
  const affect = affectValid(row);
  point.valence = affect ? toPercent(row[COL.valence]) : null;
  point.arousal = affect ? toPercent(row[COL.arousal]) : null;
  return point;
}

/** A point without values: the charts break their lines there. */
export function gapPoint(timestamp) {
  const point = { time: `${timestamp.toFixed(1)}s`, timestamp, valence: null, arousal: null };
  for (const e of EMOTIONS) point[e] = null;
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
    overallValence: 50,
    dominantEmotion: { name: 'N/A', value: 0 },
    leastEmotion: { name: 'N/A', value: 0 },
    highestPeak: { name: 'N/A', value: 0 },
    emotionAverages: {},
    emotionConfidenceAverages: {},
    emotionShares: {},
    videoUrl: null,
    positiveTransitions: 0,
    negativeTransitions: 0,
    volatility: 0,
    spikes: 0,
    affectFrames: 0,
    emotionFrames: 0,
  };
}

/**
 * Statistics, chart series and emotion-map series of one subject.
 * Answers null when the subject has no rows.
 *
 * Rows whose groups are not valid (a face's first second while its histories
 * fill, frames where it was lost) carry zeros, not measurements: averages,
 * shares, the dominant emotion, transitions, spikes and the mood shift rate
 * take only the rows whose group is valid, and the charts leave gaps there.
 * The validity figures (face validity, gaze tracking, reliability) and the
 * frame count are about all of the subject's rows, invalid ones included.
 *
 * Chart and emotion-map points are placed at their frame's time (frameClock):
 * the real time when `times` (realFrameTimes) holds the video's frame times,
 * else frame / fps.
 */
export function subjectStatistics(rows, subject, { videoDuration = 0, videoUrl = null, times = null } = {}) {
  const { duration, fps } = sessionTiming(rows, videoDuration);
  const clock = frameClock(times, fps);
  const subjectRows = subject === null || subject === undefined ? [] : rows.filter((r) => subjectKeyOf(r) === subject);
  const n = subjectRows.length;
  if (n === 0) return null;

  const affectRows = subjectRows.filter(affectValid);
  const emotionRows = subjectRows.filter(emotionsValid);
  const { positive, negative, spikes } = countTransitions(affectRows);
  let faceValid = 0;
  let gazeValid = 0;
  let visibility = 0;
  for (const r of subjectRows) {
    if (isSet(r[COL.faceValid])) faceValid++;
    if (isSet(r[COL.gazeValid])) gazeValid++;
    visibility += num(r[COL.visibility]);
  }
  const valence = affectRows.reduce((sum, r) => sum + num(r[COL.valence]), 0);
  const confidence = emotionRows.reduce((sum, r) => sum + num(r[COL.zoneConfidence]), 0);
  const emotionAverages = Object.fromEntries(
    EMOTIONS.map((e) => [e, emotionRows.length ? emotionRows.reduce((sum, r) => sum + num(r[emotionColumn(e)]) * 100, 0) / emotionRows.length : 0]),
  );
  const { shares, frames: emotionFrames } = emotionShares(emotionRows, EMOTIONS, (r, e) => num(r[emotionColumn(e)]));

  const stats = {
    ...emptyStats(),
    fps,
    frameCount: n,
    duration,
    avgConfidence: emotionRows.length ? (confidence / emotionRows.length) * 100 : 0,
    faceValidity: (faceValid / n) * 100,
    gazeValidity: (gazeValid / n) * 100,
    reliability: (visibility / n) * 100,
    overallValence: affectRows.length ? toPercent(valence / affectRows.length) : 50,
    dominantEmotion: emotionRows.length ? dominantEmotion(emotionAverages) : { name: 'N/A', value: 0 },
    emotionAverages,
    emotionShares: shares,
    videoUrl,
    positiveTransitions: positive,
    negativeTransitions: negative,
    volatility: affectRows.length ? ((positive + negative) / affectRows.length) * 100 : 0,
    spikes,
    affectFrames: affectRows.length,
    emotionFrames,
  };

  // Thinned chart points; where the subject was not in the file for a while
  // (more frames missing than the thinning step explains) a gap point breaks
  // the lines.
  const step = thinningStep(n);
  const chartData = [];
  let previousFrame = null;
  for (let i = 0; i < n; i += step) {
    const frame = num(subjectRows[i][COL.frameIndex]);
    if (previousFrame !== null && frame - previousFrame > 2 * step) chartData.push(gapPoint(clock.timeOf(previousFrame + 1)));
    chartData.push(chartPoint(subjectRows[i], clock.timeOf(frame)));
    previousFrame = frame;
  }
  const mapSeries = subjectRows.map((r) => ({
    timestamp: clock.timeOf(num(r[COL.frameIndex])),
    valence: toPercent(r[COL.valence]),
    arousal: toPercent(r[COL.arousal]),
    valid: affectValid(r),
  }));
  const note = isUnidentified(subject) ? identityNote(subjectRows) : null;
  return { stats, chartData, mapSeries, note };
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

/** Index of the first element whose key is not before `t` (the length when all are before). */
export function firstIndexAtOrAfter(sorted, t, key = (x) => x) {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (key(sorted[mid]) < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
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
      key: subjectKeyOf(r),
      track: r[COL.detectionIndex] === undefined ? null : num(r[COL.detectionIndex]),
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

// How far the frames of a reduced-rate analysis may run past the video's last
// frame time before the list is taken as cut short (the last source frame
// lasts until the end of the video, a fraction of a second on any camera).
export const REDUCED_TIMES_SLACK_S = 1;

/**
 * Real presentation time of every frame from 0 to the last of `frames`, from
 * the video's frame timestamps. After a reduced-rate analysis frame f was taken
 * at f / 15 s of the source, so it maps to the last timestamp not after f / 15;
 * otherwise it maps to timestamp number f. Null (use assumed fps) when the
 * times do not fit the rows: a negative frame, a frame with no time (the list
 * is shorter than the rows), times that go back, or a reduced-rate frame past
 * the end of the list.
 */
export function realFrameTimes(frames, timestamps, reducedRate) {
  if (!Array.isArray(timestamps) || timestamps.length === 0 || !frames || frames.length === 0) return null;
  let last = -1;
  for (const f of frames) {
    if (!Number.isInteger(f) || f < 0) return null;
    if (f > last) last = f;
  }
  const times = new Map();
  if (reducedRate) {
    const sorted = timestamps.filter((t) => typeof t === 'number' && Number.isFinite(t)).sort((a, b) => a - b);
    if (sorted.length === 0 || last / REDUCED_FPS > sorted[sorted.length - 1] + REDUCED_TIMES_SLACK_S) return null;
    for (let f = 0; f <= last; f++) {
      const i = lastIndexAtOrBefore(sorted, f / REDUCED_FPS + 1e-9);
      if (i < 0) return null;
      times.set(f, sorted[i]);
    }
    return times;
  }
  if (timestamps.length <= last) return null;
  let previous = -Infinity;
  for (let f = 0; f <= last; f++) {
    const t = timestamps[f];
    if (typeof t !== 'number' || !Number.isFinite(t) || t < previous) return null;
    times.set(f, t);
    previous = t;
  }
  return times;
}

// Products like 0.7 * 30 come out as 20.999999999999996; rounding to a
// micro-frame first keeps floor and ceil on the intended frame.
function settle(x) {
  return Math.round(x * 1e6) / 1e6;
}

// Real times are printed to the microsecond: a time within this of a frame's is that frame's.
const TIME_EPSILON_S = 1e-6;

/**
 * The workspace's one mapping between a row's frame index and a time of the
 * video. With the video's real frame times (realFrameTimes) a frame is at its
 * real time; without them (no list, or one that does not fit the rows) at
 * frame / fps, fps 30 when not known.
 *   timeOf(frame): seconds of the frame.
 *   frameRange(start, end): the inclusive frames of [start, end] s: from the
 *     frame shown at start (the last one not after it; the first frame before
 *     it) to the first frame at or after end (the last frame past it).
 */
export function frameClock(times, fps) {
  const rate = fps > 0 ? fps : ASSUMED_FPS;
  if (!(times instanceof Map) || times.size === 0) {
    return {
      real: false,
      timeOf: (frame) => frame / rate,
      frameRange: (start, end) => ({ from: Math.floor(settle(start * rate)), to: Math.ceil(settle(end * rate)) }),
    };
  }
  let keys = null;
  const sortedFrames = () => (keys ??= [...times.keys()].sort((a, b) => a - b));
  const at = (f) => times.get(f);
  const timeOf = (frame) => {
    const t = times.get(frame);
    if (t !== undefined) return t;
    // A frame the list does not hold (none from realFrameTimes): one frame
    // interval per frame from the nearest known one.
    const k = sortedFrames();
    const i = lastIndexAtOrBefore(k, frame);
    const near = i >= 0 ? k[i] : k[0];
    return at(near) + (frame - near) / rate;
  };
  const frameRange = (start, end) => {
    const k = sortedFrames();
    const i = lastIndexAtOrBefore(k, start + TIME_EPSILON_S, at);
    const from = i >= 0 ? k[i] : k[0];
    const j = firstIndexAtOrAfter(k, end - TIME_EPSILON_S, at);
    const to = j < k.length ? k[j] : k[k.length - 1];
    return { from, to };
  };
  return { real: true, timeOf, frameRange };
}

/** Everything the workspace shows of one parsed results file. */
export function analyseResults(rows, { selected = null, videoDuration = 0, nativeWidth = DEFAULT_NATIVE_WIDTH, videoUrl = null, timestamps = null, reducedRate = false } = {}) {
  const subjects = findSubjects(rows);
  const subject = chooseSubject(subjects, selected);
  const scale = overlayScale(nativeWidth);
  const overlay = buildOverlayMap(rows, scale);
  overlay.times = realFrameTimes(overlay.frames, timestamps, reducedRate);
  const result = subject === null ? null : subjectStatistics(rows, subject, { videoDuration, videoUrl, times: overlay.times });
  const timing = sessionTiming(rows, videoDuration);
  const finding = faceFinding(rows, subjects);
  return { subjects, subject, scale, overlay, fps: timing.fps, finding, ...(result ?? { stats: null, chartData: [], mapSeries: [], note: null }) };
}
