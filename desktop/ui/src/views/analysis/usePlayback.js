// The workspace's clock and overlay: faces drawn over the playing video on
// every animation frame, the playback time (pushed at most every 200 ms while
// playing), the data stream's clock for a CSV without its video, and the
// subject's face picture.

import { useCallback, useEffect, useRef } from 'react';
import { fileUrl, invoke, withQuery } from '../../platform/adapter.js';
import { SESSION, readJson } from '../../lib/storage.js';
import { drawOverlay, faceSubject, facesAt, fitContain } from '../../lib/overlay.js';
import { frameClock } from '../../lib/results.js';

const TIME_PUSH_MS = 200;
const STREAM_TICK_MS = 100;

export function usePlayback(state, dispatch, fps) {
  const videoRef = useRef(null);
  const canvasRef = useRef(null);
  const stageRef = useRef(null);
  const { overlay, subject, panels, nativeWidth, videoUrl, streamPlaying } = state;
  const drawState = useRef({});
  drawState.current = { overlay, subject, fps, panels, nativeWidth };

  useEffect(() => {
    let raf = 0;
    let lastPush = 0;
    const loop = (now) => {
      raf = requestAnimationFrame(loop);
      const video = videoRef.current;
      const canvas = canvasRef.current;
      const stage = stageRef.current;
      if (!video || !canvas || !stage) return;
      const { overlay: ov, subject: subj, fps: f, panels: p } = drawState.current;
      const w = stage.clientWidth;
      const h = stage.clientHeight;
      if (canvas.width !== w || canvas.height !== h) {
        canvas.width = w;
        canvas.height = h;
      }
      const ctx = canvas.getContext('2d');
      if (!ctx) return;
      ctx.clearRect(0, 0, w, h);
      const t = video.currentTime || 0;
      const faces = facesAt(ov, t, f);
      const fit = fitContain(video.videoWidth || drawState.current.nativeWidth, video.videoHeight || (drawState.current.nativeWidth * 9) / 16, w, h);
      drawOverlay(ctx, faces, { subject: subj, fit, showBox: p.box, showLandmarks: p.landmarks, showGaze: p.gaze });
      if (!video.paused && now - lastPush > TIME_PUSH_MS) {
        lastPush = now;
        dispatch({ type: 'timeSet', time: t });
      }
    };
    raf = requestAnimationFrame(loop);
    return () => cancelAnimationFrame(raf);
  }, [videoUrl, dispatch]);

  // Data stream (a CSV without its video): the clock runs over the session's duration.
  useEffect(() => {
    if (!streamPlaying) return undefined;
    let last = performance.now();
    const timer = setInterval(() => {
      const now = performance.now();
      dispatch({ type: 'streamTicked', seconds: (now - last) / 1000 });
      last = now;
    }, STREAM_TICK_MS);
    return () => clearInterval(timer);
  }, [streamPlaying, dispatch]);

  const seek = useCallback(
    (t, dragging) => {
      const video = videoRef.current;
      if (video) {
        if (dragging) video.pause();
        video.currentTime = t;
      }
      dispatch({ type: 'timeSet', time: t });
    },
    [dispatch],
  );

  return { videoRef, canvasRef, stageRef, seek };
}

/**
 * The selected subject's face picture: the snapshot the live view saved for
 * it, else a thumbnail cut from the video at its first valid frame; cached per
 * results file and subject for the session.
 */
export function useSubjectFace(state, { alive, dispatch }, fps) {
  const { subject, csvPath, overlay, filePath, videoUrl, nativeWidth } = state;
  useEffect(() => {
    if (subject === null || !csvPath) {
      dispatch({ type: 'faceImage', url: null });
      return undefined;
    }
    const key = `${csvPath}:${subject}`;
    const cache = readJson(window.sessionStorage, SESSION.faceImageCache, {});
    if (cache[key]) {
      dispatch({ type: 'faceImage', url: cache[key] });
      return undefined;
    }
    dispatch({ type: 'faceImage', url: null });
    let cancelled = false;
    (async () => {
      let path = null;
      try {
        path = await invoke('get_face_image_path', { faceId: subject, sessionPath: csvPath });
      } catch {
        if (overlay.frames.length && filePath && videoUrl) {
          const frame = overlay.frames.find((f) => (overlay.byFrame.get(f) ?? []).some((face) => faceSubject(face) === subject && face.faceValid));
          if (frame !== undefined) {
            const face = overlay.byFrame.get(frame).find((x) => faceSubject(x) === subject && x.faceValid);
            try {
              path = await invoke('extract_face_thumbnail', {
                videoPath: filePath,
                sessionPath: csvPath,
                faceId: subject,
                // The frame's real time where the video's frame times are known (a
                // variable-frame-rate video drifts from frame / fps), else frame / fps.
                targetTimeSeconds: frameClock(overlay.times, fps).timeOf(frame),
                faceX: face.faceX,
                faceY: face.faceY,
                faceW: face.faceW,
                faceH: face.faceH,
                assumedNativeWidth: nativeWidth,
              });
            } catch (e) {
              console.warn('Could not extract a face thumbnail:', e);
            }
          }
        }
      }
      if (cancelled || !alive.current || typeof path !== 'string' || !path) return;
      const url = withQuery(fileUrl(path), 't', Date.now());
      const latest = readJson(window.sessionStorage, SESSION.faceImageCache, {});
      latest[key] = url;
      window.sessionStorage.setItem(SESSION.faceImageCache, JSON.stringify(latest));
      dispatch({ type: 'faceImage', url });
    })();
    return () => {
      cancelled = true;
    };
    // Looked up again only for another subject, results file or overlay; the
    // video and timing of the same results file do not change the picture.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [subject, csvPath, overlay]);
}
