// Live camera analysis: opens the camera, sends one mirrored JPEG frame at a
// time to the backend and draws what comes back over a slightly delayed picture.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { Activity, AlertTriangle, Crosshair, Gauge, Loader2, RotateCcw, Settings2, Target, Video, X } from 'lucide-react';
import { invoke } from '../platform/adapter.js';
import { LOCAL } from '../lib/storage.js';
import EmotionMap from '../components/EmotionMap.jsx';
import {
  CAPTURE_WIDTH,
  DISPLAY_DELAY,
  JPEG,
  SNAPSHOT_SIZE,
  acquireStream,
  addHeatPoint,
  addHistory,
  applyRecord,
  auRows,
  captureHeight,
  createFpsMeter,
  drawOverlay,
  facesToPhotograph,
  initialDisplay,
  noteRoundTrip,
  qualityAlerts,
  snapshotName,
  snapshotRegion,
  startupErrorText,
  CAMERA_UNAVAILABLE,
  cameraFailureDetail,
} from '../lib/live.js';

const VIEW_TOGGLES = ['emotion', 'muscles', 'gaze', 'overlays', 'boundingBox', 'landmark_toggle'];

export const ACTION_SWITCHES = [
  ['showEyesObstruction', 'Detect Eye Obstructions', 'Hand-over-eye detection'],
  ['showMouthObstruction', 'Detect Mouth Obstructions', 'Visual speech blocking'],
  ['showTalkingState', 'Visual Voice Activity', 'Pulsing speaking indicator'],
  ['showQualityAlerts', 'Environment Quality', 'Dark/Blurry room alerts'],
  ['showHeadPoseAlert', 'Head Pose Monitoring', 'Alert on extreme head angles'],
  ['showGazeVector', 'Gaze Vector Projection', '3D Eye direction lines'],
  ['showMultiFaceID', 'Multi-Person ID', 'Label background users'],
];

const ALL_ACTIONS = [
  'showEyesObstruction',
  'showMouthObstruction',
  'showTalkingState',
  'showGazeVector',
  'showEmotionMapping',
  'showMuscleHeatmap',
  'showQualityAlerts',
  'showMultiFaceID',
  'showHeadPoseAlert',
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function base64Of(dataUrl) {
  const i = dataUrl.indexOf(',');
  return i >= 0 ? dataUrl.slice(i + 1) : dataUrl;
}

function allOn(keys) {
  return Object.fromEntries(keys.map((k) => [k, true]));
}

export default function LiveAnalysis() {
  const [display, setDisplayState] = useState(initialDisplay);
  const navigate = useNavigate();
  // The loading overlay; `failed` ({ title, detail }) turns it into the
  // failure state, which stays with a way on: try again, or leave the view.
  const [overlay, setOverlay] = useState({ visible: true, status: 'Waking Engine...', failed: null });
  const [attempt, setAttempt] = useState(0);
  const [toggles, setToggles] = useState(() => allOn(VIEW_TOGGLES));
  const [actions, setActions] = useState(() => allOn(ALL_ACTIONS));
  const [actionsOpen, setActionsOpen] = useState(false);
  const [perfOpen, setPerfOpen] = useState(false);
  const [recording, setRecording] = useState(false);
  const [busy, setBusy] = useState(false);
  const [cameraReady, setCameraReady] = useState(false);
  const [recentered, setRecentered] = useState(false);
  const [baselineActive, setBaselineActive] = useState(false);
  const [history, setHistory] = useState([]);
  const [heat, setHeat] = useState([]);
  const [fps, setFps] = useState(0);
  const [latency, setLatency] = useState(0);
  const [height, setHeight] = useState(360);

  const displayRef = useRef(display);
  const mountRef = useRef(null); // { left } of the current showing of the view
  const videoRef = useRef(null);
  const captureRef = useRef(null);
  const visibleRef = useRef(null);
  const overlayRef = useRef(null);
  const streamRef = useRef(null);
  const centreRef = useRef({ yaw: 0, pitch: 0 });
  const photographedRef = useRef(new Set());
  const sessionPathRef = useRef(null);
  const startTimeRef = useRef(null);
  const inFlightRef = useRef(false);
  const queueRef = useRef([]);
  const rafRef = useRef(0);
  const heatRef = useRef([]);
  const historyRef = useRef([]);
  const togglesRef = useRef(toggles);
  const actionsRef = useRef(actions);
  togglesRef.current = toggles;
  actionsRef.current = actions;

  const setDisplay = useCallback((next) => {
    displayRef.current = next;
    setDisplayState(next);
  }, []);

  // Start-up and leaving.
  useEffect(() => {
    const mount = { left: false };
    mountRef.current = mount;
    const timers = [];
    const later = (fn, ms) => timers.push(setTimeout(() => !mount.left && fn(), ms));
    const status = (text) => !mount.left && setOverlay({ visible: true, status: text, failed: null });
    const fail = (text, detail) => !mount.left && setOverlay({ visible: true, status: text, failed: { detail } });
    const hide = () => setOverlay((o) => ({ ...o, visible: false }));

    (async () => {
      try {
        status('Waking Engine...');
        await sleep(50);
        if (mount.left) return;
        status('Initializing SDK...');
        await invoke('initialize_sdk');
        if (mount.left) return;
        status('Requesting Camera Access...');
        await sleep(30);
        if (mount.left) return;
        const media = navigator.mediaDevices;
        let stream = null;
        let cameraError = null;
        try {
          if (!media || typeof media.getUserMedia !== 'function') throw new Error('Camera access is not available');
          stream = await acquireStream(
            media,
            { camera: localStorage.getItem(LOCAL.preferredCamera), mic: localStorage.getItem(LOCAL.preferredMic) },
            { status, warn: (t) => console.warn(t), log: (t) => console.log(t) },
          );
        } catch (err) {
          cameraError = err;
        }
        if (mount.left) {
          stream?.getTracks().forEach((t) => t.stop());
          return;
        }
        if (!stream) {
          // No camera at all, or none that would open: the camera-failure state.
          if (cameraError) console.error('Critical Hardware Error:', cameraError);
          fail(CAMERA_UNAVAILABLE, cameraFailureDetail(cameraError));
          return;
        }
        streamRef.current = stream;
        const video = videoRef.current;
        if (video) {
          video.srcObject = stream;
          video.play?.()?.catch?.(() => {});
        }
        const track = stream.getVideoTracks?.()[0];
        if (track) console.log('Camera:', track.label, track.getSettings?.(), track.getConstraints?.());
        status('Ready');
        later(() => {
          setCameraReady(true);
          hide();
        }, 100);
      } catch (err) {
        if (mount.left) return;
        console.error('Critical Hardware Error:', err);
        fail(startupErrorText(err), 'The live analysis could not start.');
      }
    })();

    return () => {
      mount.left = true;
      timers.forEach(clearTimeout);
      cancelAnimationFrame(rafRef.current);
      const stream = streamRef.current;
      streamRef.current = null;
      stream?.getTracks().forEach((t) => t.stop());
      for (const b of queueRef.current) b.close?.();
      queueRef.current = [];
      inFlightRef.current = false;
      invoke('sdk_cleanup').catch(() => {});
    };
  }, [attempt]);

  const retryStart = () => {
    setCameraReady(false);
    setOverlay({ visible: true, status: 'Waking Engine...', failed: null });
    setAttempt((a) => a + 1);
  };

  const handleRecord = useCallback(
    (mount, record) => {
      if (mount.left || mountRef.current !== mount || !record) return;
      const r = applyRecord(displayRef.current, record, centreRef.current);
      setDisplay(r.display);
      if (!r.detected) return;
      const capture = captureRef.current;
      for (const face of facesToPhotograph(record.allFaces, photographedRef.current)) {
        try {
          const snap = document.createElement('canvas');
          snap.width = SNAPSHOT_SIZE;
          snap.height = SNAPSHOT_SIZE;
          const reg = snapshotRegion(face);
          snap.getContext('2d')?.drawImage(capture, reg.x, reg.y, reg.w, reg.h, 0, 0, SNAPSHOT_SIZE, SNAPSHOT_SIZE);
          invoke('save_face_snapshot', {
            base64Frame: snap.toDataURL('image/jpeg', JPEG.snapshot),
            filename: snapshotName(sessionPathRef.current, face.id),
          }).catch(() => {});
        } catch {
          // a snapshot is best effort
        }
      }
      const now = Date.now();
      heatRef.current = addHeatPoint(heatRef.current, { x: r.display.gazeX, y: r.display.gazeY, time: now });
      historyRef.current = addHistory(historyRef.current, { valence: r.valence, arousal: r.arousal, timestamp: now / 1000 });
      setHeat(heatRef.current);
      setHistory(historyRef.current);
    },
    [setDisplay],
  );

  // Frame loop. Each step captures a camera frame, shows the one captured two steps earlier and
  // sends its frame for analysis as soon as the previous frame's answer is in: one request in
  // flight, while the next frame is drawn and encoded during the previous one's analysis.
  useEffect(() => {
    if (!cameraReady) return undefined;
    const mount = mountRef.current;
    const meter = createFpsMeter(performance.now());
    let answered = null; // settles when the request in flight has been answered and handled

    const step = async () => {
      if (mount.left) return;
      const video = videoRef.current;
      const capture = captureRef.current;
      if (!video || !capture || video.readyState < 4) {
        rafRef.current = requestAnimationFrame(step);
        return;
      }
      const f = meter(performance.now());
      if (f !== null) setFps(f);
      const h = captureHeight(video.videoWidth, video.videoHeight);
      if (capture.width !== CAPTURE_WIDTH) capture.width = CAPTURE_WIDTH;
      if (capture.height !== h) capture.height = h;
      const visible = visibleRef.current;
      if (visible && visible.height !== h) visible.height = h;
      setHeight(h);
      const ctx = capture.getContext('2d');
      if (ctx) {
        ctx.save();
        ctx.translate(CAPTURE_WIDTH, 0);
        ctx.scale(-1, 1);
        ctx.drawImage(video, 0, 0, CAPTURE_WIDTH, h);
        ctx.restore();
      }
      try {
        if (typeof createImageBitmap === 'function') {
          const bitmap = await createImageBitmap(capture);
          if (mount.left) {
            bitmap.close?.();
            return;
          }
          queueRef.current.push(bitmap);
          if (queueRef.current.length > DISPLAY_DELAY) {
            const oldest = queueRef.current.shift();
            visible?.getContext('2d')?.drawImage(oldest, 0, 0);
            oldest.close?.();
          }
        }
      } catch {
        // a missed display frame is harmless
      }
      let frame = null;
      try {
        frame = base64Of(capture.toDataURL('image/jpeg', JPEG.frame));
      } catch (err) {
        console.error('SDK Error:', err);
      }
      if (answered) await answered;
      if (mount.left) return;
      if (frame !== null) {
        inFlightRef.current = true;
        const t0 = performance.now();
        answered = invoke('process_live_frame', { frame })
          .then((answer) => {
            const ms = noteRoundTrip(performance, t0, performance.now());
            if (!mount.left) setLatency(ms);
            handleRecord(mount, answer);
          })
          .catch((err) => {
            if (!mount.left) console.error('SDK Error:', err);
          })
          .finally(() => {
            if (!mount.left) inFlightRef.current = false;
          });
      }
      if (!mount.left) rafRef.current = requestAnimationFrame(step);
    };
    rafRef.current = requestAnimationFrame(step);
    return () => cancelAnimationFrame(rafRef.current);
  }, [cameraReady, handleRecord]);

  // Overlay drawing.
  useEffect(() => {
    const canvas = overlayRef.current;
    const ctx = canvas?.getContext?.('2d');
    if (!ctx) return;
    drawOverlay(ctx, CAPTURE_WIDTH, height, {
      faces: display.faces,
      faceId: display.faceId,
      landmarks: display.landmarks,
      faceDetected: display.faceDetected,
      toggles,
      actions,
    });
  }, [display, toggles, actions, height]);

  const onRecord = async () => {
    if (busy) return;
    const mount = mountRef.current;
    if (!recording) {
      setBusy(true);
      try {
        const path = await invoke('start_recording');
        startTimeRef.current = Date.now();
        const overview = captureRef.current?.toDataURL('image/jpeg', JPEG.overview) ?? '';
        await invoke('save_face_snapshot', { base64Frame: overview, filename: 'session_overview' });
        sessionPathRef.current = path;
        // A new session photographs every face again under its own name, also those already
        // photographed before it started (cleared together with the name, so no frame in between
        // takes a face under the old one).
        photographedRef.current.clear();
        if (!mount.left) setRecording(true);
      } catch (err) {
        console.error(err);
      } finally {
        if (!mount.left) setBusy(false);
      }
      return;
    }
    try {
      await invoke('stop_recording');
      const start = startTimeRef.current;
      const duration = start == null ? undefined : (Date.now() - start) / 1000;
      startTimeRef.current = null;
      photographedRef.current.clear();
      if (!mount.left) setRecording(false);
      setTimeout(() => {
        const path = sessionPathRef.current;
        if (path) invoke('open_report_window', { path, durationSecs: duration }).catch((e) => console.error(e));
      }, 1000);
    } catch (err) {
      // The backend has ended the session, but its file is not complete (for example the disk
      // was full): say so, and open no report of it.
      console.error(err);
      startTimeRef.current = null;
      photographedRef.current.clear();
      if (!mount.left) {
        setRecording(false);
        setBusy(false);
        window.alert(`Recording failed: ${err}`);
      }
    }
  };

  const onBaseline = async () => {
    if (busy) return;
    const mount = mountRef.current;
    if (baselineActive) {
      try {
        await invoke('initialize_sdk');
        if (!mount.left) setBaselineActive(false);
      } catch (err) {
        console.error('Reset failed:', err);
      }
      return;
    }
    setBusy(true);
    try {
      const frame = base64Of(captureRef.current?.toDataURL('image/jpeg', JPEG.baseline) ?? '');
      await invoke('calibrate_baseline', { frame });
      const d = displayRef.current;
      centreRef.current = { yaw: d.gazeYaw, pitch: d.gazePitch };
      if (!mount.left) {
        setBaselineActive(true);
        setRecentered(true);
      }
    } catch (err) {
      console.error('Facial baseline failed:', err);
    } finally {
      if (!mount.left) setBusy(false);
    }
  };

  const onRecenter = () => {
    const d = displayRef.current;
    centreRef.current = { yaw: d.gazeYaw, pitch: d.gazePitch };
    setRecentered(true);
  };

  const alerts = qualityAlerts(display, actions.showQualityAlerts);
  const lastTime = history.length ? history[history.length - 1].timestamp : 0;

  return (
    <div className="p-6 space-y-4" data-testid="live-analysis-view">
      <header className="flex flex-wrap items-center gap-3">
        <h1 className="text-2xl font-bold">Live Analysis</h1>
        <div className="flex flex-wrap gap-1" data-testid="view-toggles">
          {VIEW_TOGGLES.map((k) => (
            <button
              key={k}
              type="button"
              aria-pressed={toggles[k]}
              className={`px-2 py-1 text-xs rounded border ${toggles[k] ? 'bg-sky-600 text-white' : 'opacity-60'}`}
              onClick={() => setToggles((t) => ({ ...t, [k]: !t[k] }))}
            >
              {k}
            </button>
          ))}
        </div>
        <button type="button" className="px-2 py-1 rounded border text-sm" onClick={() => setActionsOpen(true)}>
          <Settings2 className="inline w-4 h-4" /> Actions
        </button>
        <button type="button" className="px-2 py-1 rounded border text-sm" aria-label="Performance" onClick={() => setPerfOpen((v) => !v)}>
          <Gauge className="inline w-4 h-4" />
        </button>
        <button type="button" className="px-2 py-1 rounded border text-sm" disabled={busy} onClick={onBaseline}>
          <Target className="inline w-4 h-4" /> {baselineActive ? 'Baseline Active' : 'Set Baseline'}
        </button>
        <button type="button" className="px-2 py-1 rounded border text-sm" onClick={onRecenter}>
          <Crosshair className="inline w-4 h-4" /> {recentered ? 'Recenter' : 'Calibrate'}
        </button>
        <button
          type="button"
          className={`px-2 py-1 rounded border text-sm ${recording ? 'bg-red-600 text-white' : ''}`}
          disabled={busy}
          onClick={onRecord}
          data-testid="record-button"
        >
          <Video className="inline w-4 h-4" /> {busy ? 'Wait...' : recording ? 'Stop' : 'Start'}
        </button>
      </header>

      {perfOpen && (
        <section className="panel p-3 text-xs font-mono flex gap-4" data-testid="performance">
          <strong>Performance</strong>
          <span>APP FPS: {fps}</span>
          <span>SDK LATENCY: {latency}ms</span>
          <span>ACTIVE FACES: {display.faceCount}</span>
        </section>
      )}

      {actionsOpen && (
        <div role="dialog" aria-label="Intelligence Actions" className="fixed inset-0 z-50 flex items-center justify-center bg-black/50">
          <div className="panel p-5 w-96 space-y-3 bg-neutral-900 text-white rounded">
            <div className="flex justify-between">
              <h2 className="font-bold">Intelligence Actions</h2>
              <button type="button" aria-label="Close" onClick={() => setActionsOpen(false)}>
                <X className="w-4 h-4" />
              </button>
            </div>
            {ACTION_SWITCHES.map(([key, label, description]) => (
              <label key={key} className="flex items-center justify-between gap-2">
                <span>
                  <span className="block">{label}</span>
                  <span className="block text-xs opacity-60">{description}</span>
                </span>
                <input type="checkbox" role="switch" aria-label={label} checked={actions[key]} onChange={() => setActions((a) => ({ ...a, [key]: !a[key] }))} />
              </label>
            ))}
            <button type="button" className="w-full px-2 py-1 rounded bg-sky-600" onClick={() => setActionsOpen(false)}>
              Save Configuration
            </button>
          </div>
        </div>
      )}

      <div className="grid gap-4 lg:grid-cols-[auto_1fr]">
        <section className="relative self-start bg-black rounded overflow-hidden" style={{ width: CAPTURE_WIDTH, maxWidth: '100%' }}>
          <video ref={videoRef} muted playsInline autoPlay className="hidden" />
          <canvas ref={captureRef} className="hidden" data-testid="capture-canvas" />
          <canvas ref={visibleRef} width={CAPTURE_WIDTH} height={360} className="block w-full" data-testid="live-canvas" />
          <canvas ref={overlayRef} width={CAPTURE_WIDTH} height={height} className="absolute inset-0 w-full h-full pointer-events-none" data-testid="live-overlay" />
          {overlay.visible && !overlay.failed && (
            <div className="absolute inset-0 flex flex-col items-center justify-center bg-black/80 text-white" data-testid="loading-overlay">
              <Loader2 className="w-8 h-8 animate-spin" />
              <h2 className="text-lg font-bold">
                System <span>Booting</span>
              </h2>
              <p data-testid="live-status">{overlay.status}</p>
            </div>
          )}
          {overlay.visible && overlay.failed && (
            <div className="absolute inset-0 flex flex-col items-center justify-center gap-3 bg-black/85 p-6 text-center text-white" role="alert" data-testid="startup-failure">
              <AlertTriangle className="w-8 h-8 text-amber-400" />
              <h2 className="text-lg font-bold" data-testid="live-status">
                {overlay.status}
              </h2>
              <p className="max-w-md text-sm opacity-80">{overlay.failed.detail}</p>
              <div className="flex gap-2">
                <button type="button" className="flex items-center gap-1 rounded bg-sky-600 px-3 py-1.5 text-sm font-semibold" onClick={retryStart}>
                  <RotateCcw className="h-4 w-4" /> Try Again
                </button>
                <button type="button" className="rounded border border-white/40 px-3 py-1.5 text-sm" onClick={() => navigate('/analysis')}>
                  Back to Analysis Workspace
                </button>
              </div>
            </div>
          )}
          <div className="absolute top-2 left-2 flex flex-col gap-1 text-xs">
            {alerts.map((a) => (
              <span key={a} className="px-2 py-0.5 rounded bg-amber-500 text-black">
                {a}
              </span>
            ))}
            {actions.showTalkingState && display.talking && <span className="px-2 py-0.5 rounded bg-green-600 text-white animate-pulse">Speaking</span>}
            {actions.showEyesObstruction && display.obstructions?.eyes && <span className="px-2 py-0.5 rounded bg-red-600 text-white">Eyes Obstructed</span>}
            {actions.showMouthObstruction && display.obstructions?.mouth && <span className="px-2 py-0.5 rounded bg-red-600 text-white">Mouth Obstructed</span>}
          </div>
        </section>

        <aside className="space-y-4">
          <div className="grid grid-cols-2 gap-2">
            <div className="panel p-3">
              <div className="text-xs opacity-60">Face Count</div>
              <div className="text-xl font-bold" data-testid="face-count">
                {display.faceCount}
              </div>
            </div>
            <div className="panel p-3">
              <div className="text-xs opacity-60">Status</div>
              <div className="text-xl font-bold" data-testid="face-status">
                {display.faceDetected ? 'VALID' : 'LOST'}
              </div>
            </div>
          </div>

          {toggles.muscles && actions.showMuscleHeatmap && (
            <section className="panel p-3" data-testid="muscles">
              <h3 className="font-semibold text-sm mb-2">
                <Activity className="inline w-4 h-4" /> Muscle Activation
              </h3>
              {auRows(display.auMap).map((row) => (
                <div key={row.name} className="text-xs flex items-center gap-2">
                  <span className="w-12">{row.name}</span>
                  <div className="flex-1 h-2 bg-neutral-700 rounded">
                    <div className="h-2 bg-sky-400 rounded" style={{ width: row.width }} />
                  </div>
                  <span className="w-10 text-right">{row.text}</span>
                </div>
              ))}
            </section>
          )}

          {toggles.gaze && (
            <section className="panel p-3" data-testid="gaze-panel">
              <h3 className="font-semibold text-sm mb-2"> Gaze Projection</h3>
              <div className="relative w-full aspect-video bg-neutral-900 rounded overflow-hidden">
                {heat.map((p, i) => (
                  <span
                    key={i}
                    className="absolute rounded-full"
                    style={{
                      left: `${p.x}%`,
                      top: `${p.y}%`,
                      width: 20,
                      height: 20,
                      transform: 'translate(-50%, -50%)',
                      background: 'radial-gradient(circle, rgba(88,190,230,0.35), transparent 70%)',
                    }}
                  />
                ))}
                <span
                  data-testid="gaze-marker"
                  className="absolute w-3 h-3 rounded-full bg-sky-400 border border-white"
                  style={{ left: `${display.gazeX}%`, top: `${display.gazeY}%`, transform: 'translate(-50%, -50%)' }}
                />
              </div>
            </section>
          )}
        </aside>
      </div>

      {toggles.emotion && actions.showEmotionMapping && (
        <EmotionMap size="large" faces={display.faces.map((f) => ({ id: f.id, valence: f.valence, arousal: f.arousal, valid: !!f.is_valid }))} trail={history} time={lastTime} />
      )}
    </div>
  );
}
