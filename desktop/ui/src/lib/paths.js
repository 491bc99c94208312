/** Last component of a path (either separator). */
export function baseName(path) {
  const parts = String(path ?? '').split(/[\\/]/);
  return parts[parts.length - 1];
}

/** File name without its last extension. */
export function stem(path) {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : dot === 0 ? '' : name;
}

export function isCsvPath(path) {
  return /\.csv$/i.test(String(path ?? ''));
}
