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
import { emptyStats, mapPointAt } from '../lib/results.js';
import { CHART_EMOTIONS, EMOTION_COLORS, VALENCE_COLOR, AROUSAL_COLOR, capitalise } from '../lib/emotions.js';
import { isUnidentified, subjectLabel, subjectName } from '../lib/subjects.js';
import MetricCard from '../components/MetricCard.jsx';
import EmotionMap from '../components/EmotionMap.jsx';
import EmotionalDistribution from '../components/EmotionalDistribution.jsx';
import ReportSummary from '../components/ReportSummary.jsx';
import TimeSeriesChart from '../components/TimeSeriesChart.jsx';
import SpliceSelector from '../components/SpliceSelector.jsx';
import ProcessingOverlay from '../components/ProcessingOverlay.jsx';
import { BatchCompleteDialog, BatchQueue } from '../components/BatchPanels.jsx';

import { PANEL_KEYS } from './analysis/workspaceState.js';
import { useWorkspace } from './analysis/useWorkspace.js';

export { NO_MEDIA } from './analysis/workspaceState.js';
export { PERSIST_DELAY_MS } from './analysis/useSessionPersistence.js';

const PANEL_LOOK = {
  emotionGraph: { title: 'Toggle Emotional Analysis Graph', icon: BarChart3 },
  vaGraph: { title: 'Toggle Valence & Arousal Graph', icon: Spline },
  emotionMap: { title: 'Toggle Emotion Map', icon: MapIcon },
  distribution: { title: 'Toggle Emotional Distribution', icon: PieChart },
  summary: { title: 'Toggle Report Summary', icon: FileText },
  transitions: { title: 'Toggle Transition Metrics', icon: TrendingUp },
  metrics: { title: 'Toggle Session Metrics', icon: Gauge },
  box: { title: 'Toggle Bounding Box', icon: Box },
  landmarks: { title: 'Toggle Landmarks', icon: ScanFace },
  gaze: { title: 'Toggle Gaze', icon: Eye },
};
export const PANELS = PANEL_KEYS.map((key) => ({ key, ...PANEL_LOOK[key] }));

const EMOTION_SERIES = CHART_EMOTIONS.map((e) => ({ key: e, label: capitalise(e), color: EMOTION_COLORS[e] }));
const VA_SERIES = [
  { key: 'valence', label: 'Valence', color: VALENCE_COLOR },
  { key: 'arousal', label: 'Arousal', color: AROUSAL_COLOR },
];

function fmt1(x) {
  return `${(Number(x) || 0).toFixed(1)}%`;
}

/** The analysis workspace's layout; what it does is useWorkspace's. */
export default function Analysis() {
  const { state, dispatch, batch, playback, actions } = useWorkspace();
  const {
    fileName,
    stats,
    chartData,
    mapSeries,
    subjects,
    subject,
    csvPath,
    mediaLoaded,
    videoUrl,
    syncing,
    proc,
    time,
    panels,
    spliceOpen,
    spliceBusy,
    faceImage,
    finding,
    note,
  } = state;
  const { queue, folder: batchFolder } = state.batch;
  const { videoRef, canvasRef, stageRef, seek } = playback;
  const setTime = (t) => dispatch({ type: 'timeSet', time: t });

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
  const showOverlay = proc.state !== 'idle' || batch.running;
  const s = stats ?? emptyStats();
  // Transitions per frame whose valence was measured (the summary's mood shift rate).
  const moodShiftRate = s.volatility ?? (s.frameCount > 0 ? ((s.positiveTransitions + s.negativeTransitions) / s.frameCount) * 100 : 0);

  return (
    <div className="print-page min-h-full space-y-4 p-6" data-testid="analysis-workspace">
      {showOverlay && (
        <ProcessingOverlay
          state={proc.state}
          progress={batch.runningEntry ? batch.runningEntry.progress : proc.progress}
          batch={queue.length > 0}
          batchTotal={batch.percent}
          finished={batch.finishedCount}
          totalFiles={queue.length}
        />
      )}
      {batch.finished && <BatchCompleteDialog queue={queue} folder={batchFolder} onDone={actions.dismissBatch} />}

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
            onClick={() => dispatch({ type: 'spliceToggled' })}
            className="flex items-center gap-1 rounded-lg border border-panel-border px-3 py-1.5 text-sm disabled:opacity-40"
          >
            <Scissors className="h-4 w-4" /> {spliceOpen ? 'Cancel Splice' : 'Splicing Tool'}
          </button>
          <button
            type="button"
            disabled={!mediaLoaded}
            onClick={actions.exportPdf}
            className="flex items-center gap-1 rounded-lg border border-panel-border px-3 py-1.5 text-sm disabled:opacity-40"
          >
            <Download className="h-4 w-4" /> Export PDF
          </button>
          {videoUrl && csvPath && (
            <button type="button" onClick={actions.exportCsv} className="flex items-center gap-1 rounded-lg border border-panel-border px-3 py-1.5 text-sm">
              <FileSpreadsheet className="h-4 w-4" /> Export CSV
            </button>
          )}
          <button type="button" title="Reset Workspace" aria-label="Reset Workspace" onClick={actions.reset} className="rounded-lg border border-panel-border p-2">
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
            onClick={() => dispatch({ type: 'panelToggled', key })}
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
            <button type="button" onClick={actions.openSingle} className="flex items-center gap-2 rounded-lg bg-secondary px-5 py-2.5 font-semibold text-white">
              <Upload className="h-4 w-4" /> Single File
            </button>
            <button type="button" onClick={actions.openBulk} className="flex items-center gap-2 rounded-lg border border-secondary px-5 py-2.5 font-semibold text-secondary">
              <Files className="h-4 w-4" /> Bulk Process
            </button>
          </div>
        </div>
      ) : (
        <>
          {spliceOpen && <SpliceSelector duration={s.duration} frameCount={s.frameCount} onExport={actions.exportSplice} busy={spliceBusy} />}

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
                    <button type="button" aria-label="Play" onClick={() => dispatch({ type: 'streamPlaying', playing: true })} className="rounded bg-panel-border p-1.5">
                      <Play className="h-4 w-4" />
                    </button>
                    <button type="button" aria-label="Pause" onClick={() => dispatch({ type: 'streamPlaying', playing: false })} className="rounded bg-panel-border p-1.5">
                      <Pause className="h-4 w-4" />
                    </button>
                    <button type="button" aria-label="Restart" onClick={() => dispatch({ type: 'streamRestarted' })} className="rounded bg-panel-border p-1.5">
                      <RotateCcw className="h-4 w-4" />
                    </button>
                    <span className="ml-auto font-mono text-xs">{`${time.toFixed(1)}s / ${s.duration.toFixed(1)}s`}</span>
                  </div>
                  {syncing && <div className="mt-2 text-xs text-muted">Syncing overlay...</div>}
                </div>
              )}

              {panels.emotionGraph && <TimeSeriesChart title="Emotional Analysis" data={chartData} series={EMOTION_SERIES} time={time} onSeek={seek} testId="chart-emotions" />}
              {panels.vaGraph && <TimeSeriesChart title="Valence & Arousal" data={chartData} series={VA_SERIES} time={time} onSeek={seek} testId="chart-va" />}
            </div>

            <div className="space-y-4">
              <section className="panel p-4" data-testid="subject-panel">
                <h3 className="mb-3 text-sm font-bold">Subject Identity</h3>
                <div className="flex items-center gap-4">
                  <div className="flex h-24 w-24 shrink-0 items-center justify-center overflow-hidden rounded-xl bg-panel-border">
                    {faceImage ? (
                      <img src={faceImage} alt="Subject face" className="h-full w-full object-cover" onError={() => dispatch({ type: 'faceImage', url: null })} />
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
                      onChange={(e) => actions.selectSubject(Number(e.target.value))}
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
