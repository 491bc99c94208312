import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  Activity,
  AlertTriangle,
  BarChart3,
  Box,
  Download,
  Eye,
  FileSpreadsheet,
  FileText,
  Files,
  Gauge,
  Layers,
  Map as MapIcon,
  Pause,
  PieChart,
  Play,
  RotateCcw,
  ScanFace,
  Scissors,
  ShieldCheck,
  Spline,
  TrendingDown,
  TrendingUp,
  Upload,
  UserRound,
  Video,
  Waves,
} from 'lucide-react';
import { fileUrl, invoke, withQuery, clearSessionStorage } from '../platform/adapter.js';
import { SESSION, pageLeaving, processingFpsMode, readJson } from '../lib/storage.js';
import { analyseResults, emptyStats, mapPointAt, parseResultsCsv, subjectStatistics, DEFAULT_NATIVE_WIDTH } from '../lib/results.js';
import { CHART_EMOTIONS, EMOTION_COLORS, VALENCE_COLOR, AROUSAL_COLOR, capitalise } from '../lib/emotions.js';
import { analyseVideo, targetRate } from '../lib/analysisRun.js';
import { batchFrames, batchTotal } from '../lib/progress.js';
import { probeVideo } from '../lib/media.js';
import { baseName, isCsvPath } from '../lib/paths.js';
import { spliceCsv, spliceName } from '../lib/splice.js';
import { drawOverlay, faceSubject, facesAt, fitContain } from '../lib/overlay.js';
import { isUnidentified, subjectLabel, subjectName } from '../lib/subjects.js';
import { printView } from '../lib/print.js';
import MetricCard from '../components/MetricCard.jsx';
import EmotionMap from '../components/EmotionMap.jsx';
import EmotionalDistribution from '../components/EmotionalDistribution.jsx';
import ReportSummary from '../components/ReportSummary.jsx';
import TimeSeriesChart from '../components/TimeSeriesChart.jsx';
import SpliceSelector from '../components/SpliceSelector.jsx';
import ProcessingOverlay from '../components/ProcessingOverlay.jsx';
import { BatchCompleteDialog, BatchQueue } from '../components/BatchPanels.jsx';

export const NO_MEDIA = 'No Media Uploaded';
export const PERSIST_DELAY_MS = 1500;
const RESULTS_DELAY_MS = 600;
const BATCH_REST_MS = 1000;
const EMPTY_OVERLAY = { byFrame: new Map(), frames: [], times: null };

export const PANELS = [
  { key: 'emotionGraph', title: 'Toggle Emotional Analysis Graph', icon: BarChart3 },
  { key: 'vaGraph', title: 'Toggle Valence & Arousal Graph', icon: Spline },
  { key: 'emotionMap', title: 'Toggle Emotion Map', icon: MapIcon },
  { key: 'distribution', title: 'Toggle Emotional Distribution', icon: PieChart },
  { key: 'summary', title: 'Toggle Report Summary', icon: FileText },
  { key: 'transitions', title: 'Toggle Transition Metrics', icon: TrendingUp },
  { key: 'metrics', title: 'Toggle Session Metrics', icon: Gauge },
  { key: 'box', title: 'Toggle Bounding Box', icon: Box },
  { key: 'landmarks', title: 'Toggle Landmarks', icon: ScanFace },
  { key: 'gaze', title: 'Toggle Gaze', icon: Eye },
];
const ALL_ON = Object.fromEntries(PANELS.map((p) => [p.key, true]));

const EMOTION_SERIES = CHART_EMOTIONS.map((e) => ({ key: e, label: capitalise(e), color: EMOTION_COLORS[e] }));
const VA_SERIES = [
  { key: 'valence', label: 'Valence', color: VALENCE_COLOR },
  { key: 'arousal', label: 'Arousal', color: AROUSAL_COLOR },
];

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

/** What the workspace left in session storage the last time it was shown. */
function readStoredSession() {
  const ss = window.sessionStorage;
  const stats = readJson(ss, SESSION.stats, null);
  const chartData = readJson(ss, SESSION.chartData, []);
  const width = Number(ss.getItem(SESSION.nativeVideoWidth));
  const selected = ss.getItem(SESSION.selectedSubjectId);
  const selectedNum = selected === null || selected === '' ? null : Number(selected);
  return {
    stats: stats && typeof stats === 'object' ? stats : null,
    chartData: Array.isArray(chartData) ? chartData : [],
    fileName: ss.getItem(SESSION.filename) ?? NO_MEDIA,
    csvPath: ss.getItem(SESSION.rawCsvPath) || null,
    filePath: ss.getItem(SESSION.currentFilePath) || null,
    nativeWidth: Number.isFinite(width) && width > 0 ? width : DEFAULT_NATIVE_WIDTH,
    reduced: ss.getItem(SESSION.analyzedAtReducedFps) === '1',
    subject: Number.isFinite(selectedNum) ? selectedNum : null,
  };
}

function fmt1(x) {
  return `${(Number(x) || 0).toFixed(1)}%`;
}

export default function Analysis() {
  const stored = useMemo(readStoredSession, []);
  const alive = useRef(true);
  const generation = useRef(0);
  const sdkReady = useRef(false);
  const rowsRef = useRef({ rows: [], fields: [] });
  const timingRef = useRef({ duration: stored.stats?.duration ?? 0 });
  const videoRef = useRef(null);
  const canvasRef = useRef(null);
  const stageRef = useRef(null);
  const pendingPersist = useRef(null);

  const [fileName, setFileName] = useState(stored.fileName);
  const [stats, setStats] = useState(stored.stats);
  const [chartData, setChartData] = useState(stored.chartData);
  const [mapSeries, setMapSeries] = useState([]);
  const [subjects, setSubjects] = useState(stored.subject !== null ? [stored.subject] : []);
  const [subject, setSubject] = useState(stored.subject);
  const [overlay, setOverlay] = useState(EMPTY_OVERLAY);
  const [csvPath, setCsvPath] = useState(stored.csvPath);
  const [filePath, setFilePath] = useState(stored.filePath);
  const [nativeWidth, setNativeWidth] = useState(stored.nativeWidth);
  const [reduced, setReduced] = useState(stored.reduced);
  const [mediaLoaded, setMediaLoaded] = useState(stored.stats !== null);
  const [videoUrl, setVideoUrl] = useState(stored.filePath && !isCsvPath(stored.filePath) ? fileUrl(stored.filePath) : null);
  const [syncing, setSyncing] = useState(false);
  const [proc, setProc] = useState({ state: 'idle', progress: 0 });
  const [queue, setQueue] = useState([]);
  const [batchFolder, setBatchFolder] = useState(null);
  const [batchBusy, setBatchBusy] = useState(false);
  const [finishedFrames, setFinishedFrames] = useState(0);
  const [allFrames, setAllFrames] = useState(0);
  const [time, setTime] = useState(0);
  const [panels, setPanels] = useState(ALL_ON);
  const [spliceOpen, setSpliceOpen] = useState(false);
  const [spliceBusy, setSpliceBusy] = useState(false);
  const [faceImage, setFaceImage] = useState(null);
  const [streamPlaying, setStreamPlaying] = useState(false);
  // What the file says about its faces (none found, none identified) and why
  // the selected subject has no identity.
  const [finding, setFinding] = useState(null);
  const [note, setNote] = useState(null);

  const isCurrent = useCallback((gen) => alive.current && gen === generation.current, []);

  // ---- lifecycle -----------------------------------------------------------
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      generation.current++;
      if (pendingPersist.current) {
        pendingPersist.current();
        pendingPersist.current = null;
      }
      invoke('abort_sdk_processing').catch((e) => console.error('Failed to abort SDK on unmount:', e));
    };
  }, []);

  const ensureSdk = useCallback(async () => {
    if (sdkReady.current) return;
    await invoke('initialize_sdk');
    sdkReady.current = true;
  }, []);

  // ---- results -------------------------------------------------------------
  const applyParsed = useCallback((text, { url, duration, width, timestamps, reducedRate, selected }) => {
    const { rows, fields } = parseResultsCsv(text);
    if (!rows.length) return false;
    rowsRef.current = { rows, fields };
    timingRef.current = { duration: duration > 0 ? duration : 0 };
    const a = analyseResults(rows, {
      selected,
      videoDuration: duration > 0 ? duration : 0,
      nativeWidth: width,
      videoUrl: url,
      timestamps,
      reducedRate,
    });
    setSubjects(a.subjects);
    setSubject(a.subject);
    setOverlay(a.overlay);
    setStats(a.stats ?? { ...emptyStats(), fps: a.fps, duration: duration > 0 ? duration : 0, videoUrl: url });
    setChartData(a.chartData);
    setMapSeries(a.mapSeries);
    setFinding(a.finding);
    setNote(a.note);
    return true;
  }, []);

  function selectSubject(id) {
    setSubject(id);
    const { rows } = rowsRef.current;
    const r = subjectStatistics(rows, id, { videoDuration: timingRef.current.duration, videoUrl });
    if (r) {
      setStats(r.stats);
      setChartData(r.chartData);
      setMapSeries(r.mapSeries);
      setNote(r.note);
    }
  }

  // Keep the results in session storage 1.5 s after they last changed.
  useEffect(() => {
    if (!stats) return undefined;
    const write = () => {
      if (pageLeaving()) return;
      const ss = window.sessionStorage;
      ss.setItem(SESSION.stats, JSON.stringify(stats));
      ss.setItem(SESSION.chartData, JSON.stringify(chartData));
      ss.setItem(SESSION.filename, fileName);
      if (csvPath) ss.setItem(SESSION.rawCsvPath, csvPath);
      ss.setItem(SESSION.nativeVideoWidth, String(nativeWidth));
      if (subject !== null) ss.setItem(SESSION.selectedSubjectId, String(subject));
      if (filePath) ss.setItem(SESSION.currentFilePath, filePath);
      ss.setItem(SESSION.analyzedAtReducedFps, reduced ? '1' : '0');
    };
    pendingPersist.current = write;
    const timer = setTimeout(() => {
      pendingPersist.current = null;
      if (alive.current) write();
    }, PERSIST_DELAY_MS);
    return () => clearTimeout(timer);
  }, [stats, chartData, fileName, csvPath, nativeWidth, subject, filePath, reduced]);

  // Shown again with results but no overlay: read the results file anew.
  useEffect(() => {
    if (!(mediaLoaded && overlay.frames.length === 0 && csvPath)) return;
    const gen = generation.current;
    setSyncing(true);
    (async () => {
      try {
        const text = await invoke('read_text_file', { path: csvPath });
        let timestamps = null;
        if (filePath) {
          try {
            const list = await invoke('extract_frame_timestamps', { videoPath: filePath });
            timestamps = Array.isArray(list) ? list : null;
          } catch (e) {
            console.warn('Could not re-extract real frame timestamps on restore, falling back to assumed-fps timing:', e);
          }
        }
        if (!isCurrent(gen)) return;
        const duration = filePath ? (stored.stats?.duration ?? 0) : 0;
        applyParsed(text, { url: videoUrl, duration, width: nativeWidth, timestamps, reducedRate: reduced, selected: subject });
      } catch (e) {
        console.error('Could not restore the session:', e);
      } finally {
        if (isCurrent(gen)) setSyncing(false);
      }
    })();
    // Runs once, for the state the view was mounted with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // ---- reset ---------------------------------------------------------------
  const resetWorkspace = useCallback(() => {
    generation.current++;
    pendingPersist.current = null;
    clearSessionStorage();
    rowsRef.current = { rows: [], fields: [] };
    timingRef.current = { duration: 0 };
    setFileName(NO_MEDIA);
    setStats(null);
    setChartData([]);
    setMapSeries([]);
    setSubjects([]);
    setSubject(null);
    setOverlay(EMPTY_OVERLAY);
    setCsvPath(null);
    setFilePath(null);
    setNativeWidth(DEFAULT_NATIVE_WIDTH);
    setReduced(false);
    setMediaLoaded(false);
    setVideoUrl(null);
    setSyncing(false);
    setTime(0);
    setSpliceOpen(false);
    setFaceImage(null);
    setStreamPlaying(false);
    setFinding(null);
    setNote(null);
    setProc({ state: 'idle', progress: 0 });
    setQueue([]);
    setBatchBusy(false);
    setBatchFolder(null);
    setFinishedFrames(0);
    setAllFrames(0);
  }, []);

  // ---- one file --------------------------------------------------------------
  async function loadCsvFile(path, gen) {
    const text = await invoke('read_text_file', { path });
    if (!isCurrent(gen)) return;
    setCsvPath(path);
    setFilePath(null);
    setVideoUrl(null);
    applyParsed(text, { url: null, duration: 0, width: DEFAULT_NATIVE_WIDTH, timestamps: null, reducedRate: false, selected: null });
    setMediaLoaded(true);
  }

  async function analyseOne(path, gen, { batch = false, folder = null, onProgress } = {}) {
    const url = fileUrl(path);
    const meta = await probeVideo(url);
    if (!isCurrent(gen)) return null;
    const mode = processingFpsMode();
    const result = await analyseVideo(path, meta, {
      mode,
      batchFolder: batch ? folder : null,
      ensureSdk,
      onState: (state) => isCurrent(gen) && setProc((p) => ({ ...p, state })),
      onProgress: (progress) => {
        if (!isCurrent(gen)) return;
        if (batch) onProgress?.(progress);
        else setProc((p) => ({ ...p, progress }));
      },
    });
    if (!isCurrent(gen)) return null;
    setReduced(result.reduced);
    setCsvPath(result.csvPath);
    setFilePath(path);
    setNativeWidth(meta.width);
    setVideoUrl(url);
    if (!batch) {
      await sleep(RESULTS_DELAY_MS);
      if (!isCurrent(gen)) return null;
    }
    applyParsed(result.text, { url, duration: meta.duration, width: meta.width, timestamps: result.timestamps, reducedRate: result.reduced, selected: null });
    setMediaLoaded(true);
    return result;
  }

  async function openSingle() {
    let path;
    try {
      path = await invoke('select_analysis_file');
    } catch (e) {
      console.error('File selection failed:', e);
      return;
    }
    if (!path || !alive.current) return;
    resetWorkspace();
    const gen = generation.current;
    setFileName(baseName(path));
    if (isCsvPath(path)) {
      try {
        await loadCsvFile(path, gen);
      } catch (e) {
        console.error('CSV load failed:', e);
        if (isCurrent(gen)) window.alert(`Could not read the CSV file: ${e}`);
      }
      return;
    }
    setProc({ state: 'preparing', progress: 0 });
    try {
      await analyseOne(path, gen);
    } catch (e) {
      console.error('SDK Error:', e);
      if (isCurrent(gen)) window.alert(`Analysis failed: ${e}`);
    } finally {
      if (isCurrent(gen)) setProc({ state: 'idle', progress: 0 });
    }
  }

  // ---- batch -------------------------------------------------------------------
  async function openBulk() {
    let paths;
    try {
      paths = await invoke('select_multiple_files');
    } catch (e) {
      console.error('File selection failed:', e);
      return;
    }
    if (!Array.isArray(paths) || paths.length === 0 || !alive.current) return;
    let folder;
    try {
      folder = await invoke('get_bulk_output_folder');
    } catch (e) {
      console.error('Could not create the export folder:', e);
      window.alert(`Bulk processing failed: ${e}`);
      return;
    }
    const rate = targetRate(processingFpsMode());
    const entries = [];
    for (const path of paths) {
      const duration = isCsvPath(path) ? 0 : (await probeVideo(fileUrl(path))).duration;
      entries.push({ path, name: baseName(path), status: 'pending', progress: 0, duration });
    }
    if (!alive.current) return;
    setBatchFolder(folder);
    setFinishedFrames(0);
    setAllFrames(entries.reduce((s, e) => s + batchFrames(e.duration, rate), 0));
    setQueue(entries);
  }

  const updateEntry = useCallback((path, patch) => setQueue((q) => q.map((e) => (e.path === path ? { ...e, ...patch } : e))), []);

  useEffect(() => {
    if (batchBusy) return;
    const next = queue.find((e) => e.status === 'pending');
    if (!next) return;
    const gen = generation.current;
    setBatchBusy(true);
    updateEntry(next.path, { status: 'processing', progress: 0 });
    (async () => {
      const rate = targetRate(processingFpsMode());
      try {
        setFileName(next.name);
        if (isCsvPath(next.path)) {
          await loadCsvFile(next.path, gen);
        } else {
          setProc({ state: 'preparing', progress: 0 });
          await analyseOne(next.path, gen, { batch: true, folder: batchFolder, onProgress: (p) => updateEntry(next.path, { progress: p }) });
        }
        if (!isCurrent(gen)) return;
        setFinishedFrames((f) => f + batchFrames(next.duration, rate));
        updateEntry(next.path, { status: 'done', progress: 100 });
      } catch (e) {
        console.error('SDK Error:', e);
        if (isCurrent(gen)) updateEntry(next.path, { status: 'error' });
      } finally {
        if (isCurrent(gen)) {
          setProc({ state: 'idle', progress: 0 });
          setTimeout(() => isCurrent(gen) && setBatchBusy(false), BATCH_REST_MS);
        }
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [queue, batchBusy]);

  const batchRunning = queue.some((e) => e.status === 'processing');
  const batchFinished = queue.length > 0 && queue.every((e) => e.status === 'done' || e.status === 'error') && queue.some((e) => e.status === 'done') && !batchBusy;
  const runningEntry = queue.find((e) => e.status === 'processing');
  const batchPercent = runningEntry
    ? batchTotal(finishedFrames, runningEntry.progress, batchFrames(runningEntry.duration, targetRate(processingFpsMode())), allFrames)
    : 0;
  const finishedCount = queue.filter((e) => e.status === 'done' || e.status === 'error').length;

  // ---- playback and overlay ----------------------------------------------------
  const fps = stats?.fps > 0 ? stats.fps : 30;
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
      if (!video.paused && now - lastPush > 200) {
        lastPush = now;
        setTime(t);
      }
    };
    raf = requestAnimationFrame(loop);
    return () => cancelAnimationFrame(raf);
  }, [videoUrl]);

  // Data stream (a CSV without its video): the clock runs over the session's duration.
  useEffect(() => {
    if (!streamPlaying) return undefined;
    const duration = stats?.duration ?? 0;
    let last = performance.now();
    const timer = setInterval(() => {
      const now = performance.now();
      const dt = (now - last) / 1000;
      last = now;
      setTime((t) => {
        const next = t + dt;
        if (next >= duration) {
          setStreamPlaying(false);
          return duration;
        }
        return next;
      });
    }, 100);
    return () => clearInterval(timer);
  }, [streamPlaying, stats?.duration]);

  const seek = useCallback((t, dragging) => {
    const video = videoRef.current;
    if (video) {
      if (dragging) video.pause();
      video.currentTime = t;
    }
    setTime(t);
  }, []);

  // ---- subject face image ----------------------------------------------------------
  useEffect(() => {
    if (subject === null || !csvPath) {
      setFaceImage(null);
      return undefined;
    }
    const key = `${csvPath}:${subject}`;
    const cache = readJson(window.sessionStorage, SESSION.faceImageCache, {});
    if (cache[key]) {
      setFaceImage(cache[key]);
      return undefined;
    }
    setFaceImage(null);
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
                targetTimeSeconds: frame / fps,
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
      setFaceImage(url);
    })();
    return () => {
      cancelled = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [subject, csvPath, overlay]);

  // ---- exports -------------------------------------------------------------------------
  function exportPdf() {
    setPanels(ALL_ON);
    printView().catch((e) => console.error('Printing failed:', e));
  }

  async function exportCsv() {
    try {
      await invoke('save_session_permanently', { tempPath: csvPath });
    } catch (e) {
      console.error('CSV Export Error:', e);
    }
  }

  async function exportSplice(start, end) {
    const { rows, fields } = rowsRef.current;
    const cut = spliceCsv(rows, fields, start, end, fps);
    if (!cut.rows) {
      window.alert('No data in selected range.');
      return;
    }
    setSpliceBusy(true);
    try {
      await invoke('save_spliced_csv', { csvContent: cut.csv, suggestedName: spliceName(start, end) });
      if (!alive.current) return;
      window.alert(`Splice saved: ${cut.rows} frames (${(end - start).toFixed(1)}s)`);
      setSpliceOpen(false);
    } catch (e) {
      console.error('Splice failed:', e);
    } finally {
      if (alive.current) setSpliceBusy(false);
    }
  }

  // ---- view ------------------------------------------------------------------------------
  const togglePanel = (key) => setPanels((p) => ({ ...p, [key]: !p[key] }));
  const mapPoint = mapPointAt(mapSeries, time);
  const mapFaces =
    subject !== null
      ? [
          {
            id: isUnidentified(subject) ? `none (${subjectName(subject, subjects)})` : subject,
            valence: mapPoint?.valence ?? 50,
            arousal: mapPoint?.arousal ?? 50,
            valid: !!mapPoint && mapPoint.valid !== false,
          },
        ]
      : [];
  const showOverlay = proc.state !== 'idle' || batchRunning;
  const s = stats ?? emptyStats();
  // Transitions per frame whose valence was measured (the summary's mood shift rate).
  const moodShiftRate = s.volatility ?? (s.frameCount > 0 ? ((s.positiveTransitions + s.negativeTransitions) / s.frameCount) * 100 : 0);

  return (
    <div className="print-page min-h-full space-y-4 p-6" data-testid="analysis-workspace">
      {showOverlay && (
        <ProcessingOverlay
          state={proc.state}
          progress={runningEntry ? runningEntry.progress : proc.progress}
          batch={queue.length > 0}
          batchTotal={batchPercent}
          finished={finishedCount}
          totalFiles={queue.length}
        />
      )}
      {batchFinished && (
        <BatchCompleteDialog
          queue={queue}
          folder={batchFolder}
          onDone={() => {
            setQueue([]);
            setFinishedFrames(0);
            setAllFrames(0);
          }}
        />
      )}

      <header className="flex flex-wrap items-center gap-3">
        <div className="min-w-0 flex-1">
          <h1 className="text-2xl font-bold">Analysis Workspace</h1>
          <div className="truncate text-sm text-muted" data-testid="file-name">
            {fileName}
          </div>
        </div>
        <div className="print-hidden flex flex-wrap items-center gap-2">
          <button
            type="button"
            disabled={!mediaLoaded}
            onClick={() => setSpliceOpen((o) => !o)}
            className="flex items-center gap-1 rounded-lg border border-panel-border px-3 py-1.5 text-sm disabled:opacity-40"
          >
            <Scissors className="h-4 w-4" /> {spliceOpen ? 'Cancel Splice' : 'Splicing Tool'}
          </button>
          <button type="button" disabled={!mediaLoaded} onClick={exportPdf} className="flex items-center gap-1 rounded-lg border border-panel-border px-3 py-1.5 text-sm disabled:opacity-40">
            <Download className="h-4 w-4" /> Export PDF
          </button>
          {videoUrl && csvPath && (
            <button type="button" onClick={exportCsv} className="flex items-center gap-1 rounded-lg border border-panel-border px-3 py-1.5 text-sm">
              <FileSpreadsheet className="h-4 w-4" /> Export CSV
            </button>
          )}
          <button type="button" title="Reset Workspace" aria-label="Reset Workspace" onClick={resetWorkspace} className="rounded-lg border border-panel-border p-2">
            <RotateCcw className="h-4 w-4" />
          </button>
        </div>
      </header>

      <div className="print-hidden flex flex-wrap gap-1" role="toolbar" aria-label="Panels">
        {PANELS.map(({ key, title, icon: Icon }) => (
          <button
            type="button"
            key={key}
            title={title}
            aria-label={title}
            aria-pressed={panels[key]}
            onClick={() => togglePanel(key)}
            className={`rounded-lg p-2 ${panels[key] ? 'bg-secondary text-white' : 'bg-panel-border'}`}
          >
            <Icon className="h-4 w-4" />
          </button>
        ))}
      </div>

      {queue.length > 0 && <BatchQueue queue={queue} />}

      {!mediaLoaded ? (
        <div className="panel flex flex-col items-center justify-center gap-6 p-16 text-center" data-testid="empty-state">
          <Upload className="h-12 w-12 text-secondary" />
          <div className="flex gap-3 text-sm">
            <span className="flex items-center gap-1 rounded-full bg-panel-border px-3 py-1">
              <Video className="h-4 w-4" /> Video
            </span>
            <span className="flex items-center gap-1 rounded-full bg-panel-border px-3 py-1">
              <FileSpreadsheet className="h-4 w-4" /> CSV
            </span>
          </div>
          <div className="flex gap-3">
            <button type="button" onClick={openSingle} className="flex items-center gap-2 rounded-lg bg-secondary px-5 py-2.5 font-semibold text-white">
              <Upload className="h-4 w-4" /> Single File
            </button>
            <button type="button" onClick={openBulk} className="flex items-center gap-2 rounded-lg border border-secondary px-5 py-2.5 font-semibold text-secondary">
              <Files className="h-4 w-4" /> Bulk Process
            </button>
          </div>
        </div>
      ) : (
        <>
          {spliceOpen && <SpliceSelector duration={s.duration} frameCount={s.frameCount} onExport={exportSplice} busy={spliceBusy} />}

          {finding && (
            <div className="flex items-start gap-2 rounded-lg border border-warning p-3 text-sm" role="status" data-testid="data-finding" data-kind={finding.kind}>
              <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0 text-warning" />
              <div>
                <div className="font-bold">{finding.title}</div>
                <div>{finding.text}</div>
              </div>
            </div>
          )}

          <div className="print-stack grid grid-cols-1 gap-4 xl:grid-cols-3">
            <div className="space-y-4 xl:col-span-2">
              {videoUrl ? (
                <div ref={stageRef} className="relative aspect-video w-full overflow-hidden rounded-xl bg-black" data-testid="video-stage">
                  <video
                    ref={videoRef}
                    src={videoUrl}
                    controls
                    className="absolute inset-0 h-full w-full object-contain"
                    onSeeked={(e) => setTime(e.currentTarget.currentTime)}
                    onPause={(e) => setTime(e.currentTarget.currentTime)}
                    onTimeUpdate={(e) => e.currentTarget.paused && setTime(e.currentTarget.currentTime)}
                  />
                  <canvas ref={canvasRef} className="pointer-events-none absolute inset-0 h-full w-full" data-testid="overlay-canvas" />
                  {syncing && <div className="absolute top-2 left-2 rounded bg-black/60 px-2 py-1 text-xs text-white">Syncing overlay...</div>}
                </div>
              ) : (
                <div className="panel p-6" data-testid="data-stream">
                  <div className="mb-3 flex items-center gap-2 text-sm font-bold">
                    <Waves className="h-4 w-4 text-secondary" /> Data Stream Visualizer
                  </div>
                  <div className="h-2 overflow-hidden rounded-full bg-panel-border">
                    <div className="h-full bg-secondary" style={{ width: `${s.duration > 0 ? Math.min(100, (time / s.duration) * 100) : 0}%` }} />
                  </div>
                  <div className="mt-3 flex items-center gap-2">
                    <button type="button" aria-label="Play" onClick={() => setStreamPlaying(true)} className="rounded bg-panel-border p-1.5">
                      <Play className="h-4 w-4" />
                    </button>
                    <button type="button" aria-label="Pause" onClick={() => setStreamPlaying(false)} className="rounded bg-panel-border p-1.5">
                      <Pause className="h-4 w-4" />
                    </button>
                    <button
                      type="button"
                      aria-label="Restart"
                      onClick={() => {
                        setTime(0);
                        setStreamPlaying(true);
                      }}
                      className="rounded bg-panel-border p-1.5"
                    >
                      <RotateCcw className="h-4 w-4" />
                    </button>
                    <span className="ml-auto font-mono text-xs">{`${time.toFixed(1)}s / ${s.duration.toFixed(1)}s`}</span>
                  </div>
                  {syncing && <div className="mt-2 text-xs text-muted">Syncing overlay...</div>}
                </div>
              )}

              {panels.emotionGraph && (
                <TimeSeriesChart title="Emotional Analysis" data={chartData} series={EMOTION_SERIES} time={time} onSeek={seek} testId="chart-emotions" />
              )}
              {panels.vaGraph && <TimeSeriesChart title="Valence & Arousal" data={chartData} series={VA_SERIES} time={time} onSeek={seek} testId="chart-va" />}
            </div>

            <div className="space-y-4">
              <section className="panel p-4" data-testid="subject-panel">
                <h3 className="mb-3 text-sm font-bold">Subject Identity</h3>
                <div className="flex items-center gap-4">
                  <div className="flex h-24 w-24 shrink-0 items-center justify-center overflow-hidden rounded-xl bg-panel-border">
                    {faceImage ? (
                      <img src={faceImage} alt="Subject face" className="h-full w-full object-cover" onError={() => setFaceImage(null)} />
                    ) : (
                      <div className="flex flex-col items-center text-[10px] text-muted">
                        <UserRound className="h-8 w-8" />
                        Identity Ref
                      </div>
                    )}
                  </div>
                  <div className="min-w-0 flex-1">
                    <label className="text-xs text-muted" htmlFor="subject-select">
                      Selected Subject
                    </label>
                    <select
                      id="subject-select"
                      className="mt-1 w-full rounded-lg border border-panel-border bg-app-bg px-2 py-1.5 text-sm"
                      value={subject ?? ''}
                      onChange={(e) => selectSubject(Number(e.target.value))}
                      disabled={subjects.length === 0}
                    >
                      {subjects.length === 0 && <option value="">—</option>}
                      {subjects.map((id) => (
                        <option key={id} value={id}>
                          {subjectLabel(id, subjects)}
                        </option>
                      ))}
                    </select>
                  </div>
                </div>
                {subject !== null && (
                  <div className="mt-3 rounded-lg bg-secondary/10 p-3">
                    <h4 className="text-sm font-bold">
                      {'Individual '}
                      <span className="text-secondary">Analysis Mode</span>
                    </h4>
                    <p className="text-xs text-muted">{`Filtering all metrics and overlays for ${isUnidentified(subject) ? subjectName(subject, subjects) : `subject ${subject}`}`}</p>
                  </div>
                )}
                {note && (
                  <p className="mt-2 text-xs text-warning" data-testid="identity-note">
                    {note}
                  </p>
                )}
              </section>

              {panels.emotionMap && <EmotionMap faces={mapFaces} trail={chartData} time={time} />}
              {panels.distribution && <EmotionalDistribution shares={s.emotionShares} frames={s.emotionFrames} />}
            </div>
          </div>

          {panels.transitions && (
            <div className="grid grid-cols-1 gap-4 md:grid-cols-3" data-testid="transition-metrics">
              <MetricCard
                icon={TrendingUp}
                label="Positive Transitions"
                value={s.positiveTransitions}
                sub="Count of events where emotional valence shifted from a negative or neutral state to a positive state."
                testId="metric-positive"
              />
              <MetricCard
                icon={TrendingDown}
                label="Negative Transitions"
                value={s.negativeTransitions}
                sub="Count of events where emotional valence shifted from a positive or neutral state to a negative state."
                testId="metric-negative"
              />
              <MetricCard
                icon={Activity}
                label="Mood Shift Rate"
                value={`${moodShiftRate.toFixed(2)}%`}
                sub="The percentage of frames where a significant emotional transition occurred, representing the overall volatility of the subject's mood."
                testId="metric-shift-rate"
              />
            </div>
          )}

          {panels.metrics && (
            <div className="grid grid-cols-2 gap-4 lg:grid-cols-4" data-testid="session-metrics">
              <MetricCard icon={Layers} label="Total Frames" value={s.frameCount} testId="metric-frames" />
              <MetricCard icon={ScanFace} label="Face Validity" value={fmt1(s.faceValidity)} testId="metric-face-validity" />
              <MetricCard icon={Eye} label="Gaze Tracking" value={fmt1(s.gazeValidity)} testId="metric-gaze" />
              <MetricCard icon={ShieldCheck} label="Reliability" value={fmt1(s.reliability)} testId="metric-reliability" />
            </div>
          )}

          {panels.summary && <ReportSummary stats={s} />}
        </>
      )}
    </div>
  );
}
