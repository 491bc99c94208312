export const PROBE_TIMEOUT_MS = 4000;
export const FALLBACK_META = { duration: 0, width: 1920, height: 1080 };

/**
 * Reads duration and frame size of a video through a hidden media element.
 * No metadata within 4 s, or an error, gives duration 0 and 1920 x 1080, with
 * `probed: false` (the web view cannot read the file: an AVI, a codec it
 * lacks), so that callers can take the size from elsewhere.
 */
export function probeVideo(url, timeoutMs = PROBE_TIMEOUT_MS) {
  return new Promise((resolve) => {
    const video = document.createElement('video');
    video.preload = 'metadata';
    video.muted = true;
    let settled = false;
    const finish = (meta) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      video.onloadedmetadata = null;
      video.onerror = null;
      video.removeAttribute('src');
      try {
        video.load();
      } catch {
        /* nothing to release */
      }
      resolve(meta);
    };
    const timer = setTimeout(() => finish({ ...FALLBACK_META, probed: false }), timeoutMs);
    video.onloadedmetadata = () =>
      finish({
        duration: Number.isFinite(video.duration) && video.duration > 0 ? video.duration : 0,
        width: video.videoWidth || FALLBACK_META.width,
        height: video.videoHeight || FALLBACK_META.height,
      });
    video.onerror = () => finish({ ...FALLBACK_META, probed: false });
    video.src = url;
  });
}
