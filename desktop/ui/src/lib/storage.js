// Keys the front-end keeps in the web view's storage.

export const LOCAL = {
  loggedIn: 'ombrix_is_logged_in',
  theme: 'theme',
  preferredCamera: 'preferred_camera',
  preferredMic: 'preferred_mic',
  fpsMode: 'processing_fps_mode',
};

export const SESSION = {
  stats: 'ombrix_stats',
  chartData: 'ombrix_chart_data',
  filename: 'ombrix_filename',
  rawCsvPath: 'ombrix_raw_csv_path',
  currentFilePath: 'ombrix_current_file_path',
  nativeVideoWidth: 'ombrix_native_video_width',
  analyzedAtReducedFps: 'ombrix_analyzed_at_reduced_fps',
  selectedSubjectId: 'ombrix_selected_subject_id',
  faceImageCache: 'ombrix_face_image_cache',
};

/** "base15" or "original" (anything else, or nothing, means "original"). */
export function processingFpsMode() {
  return localStorage.getItem(LOCAL.fpsMode) === 'base15' ? 'base15' : 'original';
}

export function readJson(storage, key, fallback) {
  const text = storage.getItem(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

// Set when the page clears its storage and loads another page (log out,
// factory reset): from then on nothing may write the workspace's session
// keys again, or a pending write could outlive the clearing.
let leaving = false;

export function markPageLeaving() {
  leaving = true;
}

export function pageLeaving() {
  return leaving;
}

/** For tests only. */
export function resetPageLeavingForTests() {
  leaving = false;
}
