// Who the rows of a results file belong to, and what the file says about the
// faces it did or did not find.
//
// A face with an identity carries it in "Face ID Current" (numbered from 1).
// A face without one carries 0 there, whoever it is, so those rows are kept
// apart by their track: the "Detection Index", negative and unique per track.
// A subject is therefore either an identity (a positive key) or one
// unidentified track (its negative detection index as key). Files written
// without the detection index cannot tell unidentified faces apart; their
// identity-0 rows stay together under key 0.

import { hasColumn, intOf, isSet, num } from './values.js';

export const FACE_ID = 'Face ID Current';
export const DETECTION_INDEX = 'Detection Index';
export const FACE_VALID = 'Face Detection Valid';
export const SUBJECT_THRESHOLD = 30;

/** The analysed frame's size limit: a face box needs a diagonal of at least this many pixels. */
export const MIN_FACE_DIAGONAL = 141;

/** The subject a row belongs to, or null (placeholder rows, blank frames, unreadable ids). */
export function subjectKeyOf(row) {
  const id = intOf(row?.[FACE_ID]);
  if (id === null || id < 0) return null;
  if (id > 0) return id;
  if (!hasColumn(row, DETECTION_INDEX)) return 0;
  const track = intOf(row[DETECTION_INDEX]);
  return track !== null && track < 0 ? track : null;
}

export function isUnidentified(key) {
  return typeof key === 'number' && key < 0;
}

/** Identities ascending, then unidentified tracks in the order they appeared (-1, -2, ...). */
export function orderSubjects(keys) {
  const known = keys.filter((k) => !isUnidentified(k)).sort((a, b) => a - b);
  const tracks = keys.filter(isUnidentified).sort((a, b) => b - a);
  return [...known, ...tracks];
}

/** Keys with a valid face detection in more than 30 rows, in subject order. */
export function findSubjectKeys(rows) {
  const counts = new Map();
  for (const row of rows ?? []) {
    if (!isSet(row[FACE_VALID])) continue;
    const key = subjectKeyOf(row);
    if (key === null) continue;
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return orderSubjects([...counts.entries()].filter(([, n]) => n > SUBJECT_THRESHOLD).map(([k]) => k));
}

/** Keeps the selection when it is a subject, else the first subject (or null). */
export function chooseSubject(subjects, selected) {
  if (selected !== null && selected !== undefined && subjects.includes(selected)) return selected;
  return subjects.length ? subjects[0] : null;
}

/** What the subject selector shows for a key. */
export function subjectLabel(key, subjects = []) {
  if (!isUnidentified(key)) return `Subject ID: ${key}`;
  const tracks = subjects.filter(isUnidentified);
  const n = tracks.indexOf(key);
  return `Unidentified face ${n >= 0 ? n + 1 : '?'} (track ${key})`;
}

/** The short name of a subject inside sentences and on the emotion map. */
export function subjectName(key, subjects = []) {
  if (!isUnidentified(key)) return String(key);
  const n = subjects.filter(isUnidentified).indexOf(key);
  return `unidentified face ${n >= 0 ? n + 1 : '?'}`;
}

function percentOf(part, whole) {
  return `${Math.round((part / whole) * 100)} %`;
}

/** Identities are only taken from frames whose head yaw and pitch both lie within this (degrees). */
export const IDENTITY_MAX_ANGLE = 15;

/** Whether a row's head yaw and pitch were read and lie within IDENTITY_MAX_ANGLE. */
function headWithinIdentityAngle(r) {
  return isSet(r['Head Orientation Valid']) && Math.abs(num(r['Head Orientation Yaw'])) <= IDENTITY_MAX_ANGLE && Math.abs(num(r['Head Orientation Pitch'])) <= IDENTITY_MAX_ANGLE;
}

/**
 * Why a face has no identity, from its rows' image-quality flags and head
 * angles: identities are only given to faces whose image passes the quality
 * check while the head is turned and tilted by at most 15 degrees.
 */
export function identityNote(subjectRows) {
  const rows = subjectRows ?? [];
  if (!rows.some((r) => hasColumn(r, 'Face Image Quality Valid'))) {
    return 'No identity was given to this face; the results file has no image-quality readings that would say why.';
  }
  let checked = 0;
  let acceptable = 0;
  const reasons = { blurry: 0, 'too dark': 0, 'too bright': 0 };
  for (const r of rows) {
    if (!isSet(r['Face Image Quality Valid'])) continue;
    checked++;
    if (isSet(r['Face Image Quality Acceptable'])) acceptable++;
    if (isSet(r['Face Image Quality Blurry'])) reasons.blurry++;
    if (isSet(r['Face Image Quality Too Dark'])) reasons['too dark']++;
    if (isSet(r['Face Image Quality Too Bright'])) reasons['too bright']++;
  }
  if (checked === 0) {
    return 'No identity: identities are only given to faces whose image passes the quality check, and this face never got a quality reading.';
  }
  if (acceptable === 0) {
    const why = Object.entries(reasons)
      .filter(([, n]) => n > 0)
      .map(([name, n]) => `${name} in ${percentOf(n, checked)}`)
      .join(', ');
    return (
      'No identity: identities are only given to faces whose image passes the quality check (sharp, well lit, large enough), ' +
      `and this face never passed it in its ${checked} checked frames${why ? ` (${why})` : ''}.`
    );
  }
  const hasAngles = rows.some((r) => hasColumn(r, 'Head Orientation Valid'));
  const usable = rows.filter((r) => isSet(r['Face Image Quality Valid']) && isSet(r['Face Image Quality Acceptable']) && headWithinIdentityAngle(r)).length;
  if (hasAngles && usable === 0) {
    return (
      `No identity: its image passed the quality check in ${acceptable} of its ${checked} checked frames, but identities are only given ` +
      `while the head is turned and tilted by at most ${IDENTITY_MAX_ANGLE} degrees, and in none of those frames was this face's head within that.`
    );
  }
  return `No identity was confirmed for this face, although its image passed the quality check in ${acceptable} of its ${checked} checked frames.`;
}

/** The analysed frame size the file records ("Frame Width" x "Frame Height"), or null. */
export function frameSize(rows) {
  for (const r of rows ?? []) {
    const w = num(r['Frame Width']);
    const h = num(r['Frame Height']);
    if (w > 0 && h > 0) return { width: w, height: h };
  }
  return null;
}

/**
 * What the file as a whole says about its faces, when that explains empty or
 * unusual results: { kind, title, text } or null.
 */
export function faceFinding(rows, subjects) {
  const all = rows ?? [];
  if (!all.length) return null;
  const faceRows = all.filter((r) => subjectKeyOf(r) !== null && isSet(r[FACE_VALID]));
  if (faceRows.length === 0) {
    const size = frameSize(all);
    const frame = size ? `the analysed frames here are ${size.width} × ${size.height} pixels` : 'frames wider than 1280 pixels are analysed at 1280 pixels wide';
    return {
      kind: 'no-face',
      title: 'No face found',
      text:
        'No face was found for analysis. Either the video shows no face, or its faces are too small: a face is analysed only when its box ' +
        `has a diagonal of at least ${MIN_FACE_DIAGONAL} pixels (about 100 × 100) in the analysed frame, and ${frame}. ` +
        'Faces filmed from further away, such as a group at 640 × 480, are too small.',
    };
  }
  if (!subjects.length) {
    const frames = new Set(faceRows.map((r) => num(r['Frame Index']))).size;
    return {
      kind: 'no-subject',
      title: 'No face followed long enough',
      text: `Faces were found in ${frames} frame${frames === 1 ? '' : 's'}, but none was followed in more than ${SUBJECT_THRESHOLD} frames, so there is no subject to show.`,
    };
  }
  if (subjects.every(isUnidentified)) {
    return {
      kind: 'no-identity',
      title: 'No face got an identity',
      text:
        'No face in this video was given an identity. Identities are only given to faces whose image passes the quality check ' +
        `(sharp, well lit, large enough) while the head is turned and tilted by at most ${IDENTITY_MAX_ANGLE} degrees; ` +
        'each face is therefore shown apart, one per track, as an unidentified face.',
    };
  }
  return null;
}
