// Reading single values of a results-file row. Rows come either with numbers
// already detected (the workspace's parser) or as header -> text objects (the
// report's get_csv_data); both read the same here.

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

/** An integer column, or null when the value is missing or not an integer. */
export function intOf(v) {
  if (v === undefined || v === null || v === '') return null;
  const n = typeof v === 'number' ? v : Number(String(v).trim());
  return Number.isInteger(n) ? n : null;
}

/**
 * A value of the library's -1..1 range (valence, arousal) as the percentage
 * shown: -1 is 0, 0 is 50, 1 is 100. The backend's live records use the same
 * conversion (a shared table of cases holds both to it).
 */
export function toPercent(v) {
  return ((num(v) + 1) / 2) * 100;
}

/** An action-unit intensity of the library's 0..5 scale as a percentage (5 is 100, nothing capped). */
export function actionUnitPercent(v) {
  return (num(v) / 5) * 100;
}

export function hasColumn(row, column) {
  return row !== null && typeof row === 'object' && Object.hasOwn(row, column) && row[column] !== undefined;
}

/**
 * Whether a row carries valid values of one column group: its "... Valid"
 * column, or, in a file written without that column, whether the row has a
 * face at all ("Face Detection Valid").
 */
export function groupValid(row, validColumn) {
  if (hasColumn(row, validColumn)) return isSet(row[validColumn]);
  return isSet(row?.['Face Detection Valid']);
}
