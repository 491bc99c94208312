import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AlertTriangle, FileDown, Printer, User } from 'lucide-react';
import { fileUrl, invoke, listen, withQuery } from '../platform/adapter.js';
import ReportSummary from '../components/ReportSummary.jsx';
import EmotionalDistribution from '../components/EmotionalDistribution.jsx';
import TimeSeriesChart from '../components/TimeSeriesChart.jsx';
import { capitalise } from '../lib/emotions.js';
import { printView, PRINT_TITLE } from '../lib/print.js';
import { subjectLabel } from '../lib/subjects.js';
import { ACTION_UNITS } from '../lib/actionUnits.js';
import {
  HEAD_LIMITS,
  REPORT_COLORS,
  REPORT_EMOTIONS,
  gazeGlows,
  gazeMapLabel,
  mostFrequentSubject,
  reportChartData,
  reportStatistics,
  reportSubjects,
  vaGlows,
} from '../lib/report.js';

const MAP_SIZE = 600;

const EMOTION_SERIES = REPORT_EMOTIONS.map((e) => ({ key: e, label: capitalise(e), color: REPORT_COLORS[e] }));
const AFFECT_SERIES = [
  { key: 'Valence', label: 'Valence', color: REPORT_COLORS.Valence },
  { key: 'Arousal', label: 'Arousal', color: REPORT_COLORS.Arousal },
];

/** A square canvas of radial glows drawn with additive blending. */
function GlowMap({ glows, rgb, radius, axes = false, testId }) {
  const canvas = useRef(null);
  useEffect(() => {
    const c = canvas.current;
    let ctx = null;
    try {
      ctx = c?.getContext('2d') ?? null;
    } catch {
      ctx = null;
    }
    if (!ctx) return;
    const w = c.width;
    ctx.globalCompositeOperation = 'source-over';
    ctx.fillStyle = '#0b1220';
    ctx.fillRect(0, 0, w, w);
    ctx.strokeStyle = 'rgba(255, 255, 255, 0.12)';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(w / 2, 0);
    ctx.lineTo(w / 2, w);
    ctx.moveTo(0, w / 2);
    ctx.lineTo(w, w / 2);
    ctx.stroke();
    ctx.globalCompositeOperation = 'lighter';
    for (const g of glows) {
      const grad = ctx.createRadialGradient(g.x, g.y, 0, g.x, g.y, radius);
      grad.addColorStop(0, `rgba(${rgb}, ${g.alpha})`);
      grad.addColorStop(1, `rgba(${rgb}, 0)`);
      ctx.fillStyle = grad;
      ctx.beginPath();
      ctx.arc(g.x, g.y, radius, 0, Math.PI * 2);
      ctx.fill();
    }
    ctx.globalCompositeOperation = 'source-over';
  }, [glows, rgb, radius, axes]);
  return <canvas ref={canvas} width={MAP_SIZE} height={MAP_SIZE} className="block aspect-square w-full rounded-lg" data-testid={testId} data-glows={glows.length} />;
}

function Panel({ title, children, testId, className = '' }) {
  return (
    <section className={`panel report-panel p-4 ${className}`} data-testid={testId}>
      {title && <h3 className="mb-3 text-sm font-bold">{title}</h3>}
      {children}
    </section>
  );
}

function PoseRow({ label, hint, count, limit, bar, testId }) {
  return (
    <div className="text-xs" data-testid={testId}>
      <div className="flex items-baseline justify-between">
        <span className="font-semibold">{label}</span>
        <span className="font-mono text-base font-bold" data-role="count">
          {count}
        </span>
      </div>
      <div className="flex justify-between text-[10px] text-muted">
        <span>{hint}</span>
        <span>{`Threshold: ±${limit}°`}</span>
      </div>
      <div className="mt-1 h-2 overflow-hidden rounded-full bg-panel-border">
        <div className="h-full rounded-full bg-warning" style={{ width: `${bar}%` }} data-role="bar" />
      </div>
    </div>
  );
}

/** One count of the transition audit, with its hint under the label. */
function TransitionRow({ label, hint, role, count }) {
  return (
    <div className="flex justify-between">
      <div>
        <div className="font-semibold">{label}</div>
        <div className="text-[10px] text-muted">{hint}</div>
      </div>
      <span className="font-mono text-lg font-bold" data-role={role}>
        {count}
      </span>
    </div>
  );
}

export default function Report() {
  const [loading, setLoading] = useState(true);
  const [sessionPath, setSessionPath] = useState(null);
  const [rows, setRows] = useState([]);
  const [duration, setDuration] = useState(null);
  const [selected, setSelected] = useState(null);
  const [image, setImage] = useState(null);
  const [range, setRange] = useState(null);
  const selectedRef = useRef(null);
  selectedRef.current = selected;

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const path = await invoke('get_session_path');
      const [data, secs] = await Promise.all([invoke('get_csv_data', { path }), invoke('get_session_duration').catch(() => null)]);
      const list = Array.isArray(data) ? data : [];
      setSessionPath(path);
      setRows(list);
      setDuration(typeof secs === 'number' ? secs : null);
      setRange(null);
      if (list.length) {
        // A refresh keeps the shown subject while it is still one.
        const keep = selectedRef.current;
        setSelected(keep !== null && reportSubjects(list).includes(keep) ? keep : mostFrequentSubject(list));
      }
    } catch (e) {
      console.error('Report Load Error:', e);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    let off = null;
    let alive = true;
    load();
    listen('session-refresh', () => load())
      .then((unlisten) => {
        if (alive) off = unlisten;
        else unlisten();
      })
      .catch((e) => console.error('Report Load Error:', e));
    return () => {
      alive = false;
      if (off) off();
    };
  }, [load]);

  const report = useMemo(() => reportStatistics(rows, selected, duration), [rows, selected, duration]);
  const chart = useMemo(() => reportChartData(report.rows, report.stats.fps), [report]);
  const gaze = useMemo(() => gazeGlows(report.rows, MAP_SIZE), [report]);
  const va = useMemo(() => vaGlows(report.rows, MAP_SIZE), [report]);
  const subject = report.subject;

  useEffect(() => {
    let alive = true;
    setImage(null);
    if (subject === null || !sessionPath) return undefined;
    invoke('get_face_image_path', { faceId: subject, sessionPath })
      .then((p) => alive && typeof p === 'string' && setImage(withQuery(fileUrl(p), 't', Date.now())))
      .catch(() => alive && setImage(null));
    return () => {
      alive = false;
    };
  }, [subject, sessionPath]);

  function printReport() {
    printView({ title: PRINT_TITLE }).catch((e) => console.error('Printing failed:', e));
  }

  async function exportCsv() {
    try {
      await invoke('save_session_permanently', { tempPath: sessionPath });
    } catch (e) {
      if (e !== 'Cancelled') console.error('Export failed:', e);
    }
  }

  if (loading) {
    return (
      <div className="flex h-screen items-center justify-center font-mono text-sm tracking-widest text-secondary" data-testid="report-loading">
        ANALYZING_SESSION_DATA...
      </div>
    );
  }

  const { stats, headPose, peaks } = report;
  const subjectChoices = report.subjects.length ? report.subjects : subject !== null ? [subject] : [];
  const gazeLabel = gazeMapLabel(gaze);

  return (
    <div className="report-view print-page min-h-screen bg-app-bg p-6 text-main-font" data-testid="report-view">
      <header className="mb-4 flex flex-wrap items-center justify-between gap-3">
        <div className="flex flex-wrap items-center gap-4">
          <h1 className="text-2xl font-black">Session Report</h1>
          <label className="text-sm">
            <select
              className="rounded-lg border border-panel-border bg-panel px-2 py-1"
              value={subject ?? ''}
              onChange={(e) => setSelected(parseInt(e.target.value, 10))}
              aria-label="Subject"
              data-testid="subject-select"
            >
              {subjectChoices.map((id) => (
                <option key={id} value={id}>
                  {`${subjectLabel(id, subjectChoices)}${id === 0 ? ' (Primary)' : ''}`}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="print-hidden flex gap-2">
          <button type="button" onClick={exportCsv} disabled={!sessionPath} className="flex items-center gap-1 rounded-lg border border-panel-border px-3 py-1.5 text-sm">
            <FileDown className="h-4 w-4" /> Export CSV
          </button>
          <button type="button" onClick={printReport} className="flex items-center gap-1 rounded-lg bg-secondary px-3 py-1.5 text-sm font-semibold text-white">
            <Printer className="h-4 w-4" /> Print / Export PDF
          </button>
        </div>
      </header>

      {report.finding && (
        <div className="mb-4 flex items-start gap-2 rounded-lg border border-warning p-3 text-sm" role="status" data-testid="data-finding" data-kind={report.finding.kind}>
          <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0 text-warning" />
          <div>
            <div className="font-bold">{report.finding.title}</div>
            <div>{report.finding.text}</div>
          </div>
        </div>
      )}

      {report.lowReliability && (
        <div className="mb-4 flex items-start gap-2 rounded-lg border border-warning p-3 text-warning" role="alert" data-testid="low-reliability">
          <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" />
          <div>
            <div className="font-bold">Low Reliability Session</div>
            <div className="text-sm">{report.lowReliability}</div>
          </div>
        </div>
      )}

      <div className="report-grid grid grid-cols-1 gap-4 lg:grid-cols-3">
        <Panel testId="identity" className="report-identity">
          <div className="flex aspect-square w-full items-center justify-center overflow-hidden rounded-lg bg-panel-border">
            {image ? (
              <img src={image} alt="Identity" className="h-full w-full object-cover" onError={() => setImage(null)} />
            ) : (
              <div className="flex flex-col items-center gap-2 text-xs text-muted">
                <User className="h-10 w-10" />
                Identity Reference
              </div>
            )}
          </div>
          {report.note && (
            <p className="mt-2 text-xs text-warning" data-testid="identity-note">
              {report.note}
            </p>
          )}
        </Panel>
        <div className="lg:col-span-2">
          <ReportSummary stats={stats} />
        </div>

        <Panel title="Transition Audit" testId="transition-audit">
          <div className="space-y-3 text-sm">
            <TransitionRow label="Positive Transitions" hint="Mood Upturns" role="positive" count={stats.positiveTransitions} />
            <TransitionRow label="Negative Transitions" hint="Mood Downturns" role="negative" count={stats.negativeTransitions} />
            <div className="flex justify-between">
              <div className="font-semibold">Mood Shift Rate</div>
              <span className="font-mono text-lg font-bold" data-role="volatility">{`${stats.volatility.toFixed(1)}%`}</span>
            </div>
          </div>
        </Panel>

        <Panel title="Head Pose Compliance" testId="head-pose" className="lg:col-span-2">
          <div className="mb-3 text-xs text-muted" data-role="frequency">{`Extreme Angle Frequency: ${headPose.extremeFrequency.toFixed(1)}%`}</div>
          <div className="space-y-3">
            <PoseRow label="Yaw Deviations" hint="Left/Right turning" count={headPose.counts.yaw} limit={HEAD_LIMITS.yaw} bar={headPose.bars.yaw} testId="pose-yaw" />
            <PoseRow label="Pitch Deviations" hint="Up/Down tilting" count={headPose.counts.pitch} limit={HEAD_LIMITS.pitch} bar={headPose.bars.pitch} testId="pose-pitch" />
            <PoseRow label="Roll Deviations" hint="Side-to-side leaning" count={headPose.counts.roll} limit={HEAD_LIMITS.roll} bar={headPose.bars.roll} testId="pose-roll" />
          </div>
        </Panel>

        <Panel title="Gaze Distribution" testId="gaze-distribution">
          <div className="relative px-5 py-4 text-[10px] text-muted">
            <div className="absolute top-0 left-1/2 -translate-x-1/2">Pitch Up (-)</div>
            <div className="absolute bottom-0 left-1/2 -translate-x-1/2">Pitch Down (+)</div>
            <div className="absolute top-1/2 left-0 -translate-y-1/2 [writing-mode:vertical-rl] rotate-180">Yaw Left (-)</div>
            <div className="absolute top-1/2 right-0 -translate-y-1/2 [writing-mode:vertical-rl]">Yaw Right (+)</div>
            <div className="relative">
              <GlowMap glows={gaze} rgb="88, 190, 230" radius={22} axes testId="gaze-canvas" />
              {gazeLabel && (
                <div className="absolute inset-0 flex items-center justify-center font-mono text-sm tracking-widest text-slate-400" data-testid="no-gaze">
                  {gazeLabel}
                </div>
              )}
            </div>
          </div>
        </Panel>

        <Panel title="VA Heat Map" testId="va-heat-map">
          <div className="relative">
            <GlowMap glows={va} rgb="190, 166, 242" radius={12} testId="va-canvas" />
            <span className="absolute top-2 left-2 text-[10px] text-slate-300">Alarmed</span>
            <span className="absolute top-2 right-2 text-[10px] text-slate-300">Excited</span>
            <span className="absolute bottom-2 left-2 text-[10px] text-slate-300">Miserable</span>
            <span className="absolute right-2 bottom-2 text-[10px] text-slate-300">Relaxed</span>
          </div>
        </Panel>

        <EmotionalDistribution shares={stats.emotionShares} frames={stats.emotionFrames} colors={REPORT_COLORS} />

        <Panel title="Facial Muscle Peaks" testId="au-peaks" className="lg:col-span-3">
          <div className="grid grid-cols-3 gap-x-6 gap-y-2 md:grid-cols-5">
            {ACTION_UNITS.map((au) => (
              <div key={au} className="text-xs" data-au={au}>
                <div className="flex justify-between">
                  <span className="font-semibold">{au}</span>
                  <span className="font-mono">{`${Math.round(peaks[au])}%`}</span>
                </div>
                <div className="mt-0.5 h-2 overflow-hidden rounded-full bg-panel-border">
                  <div className="h-full rounded-full bg-secondary" style={{ width: `${Math.min(peaks[au], 100)}%` }} />
                </div>
              </div>
            ))}
          </div>
        </Panel>

        <div className="lg:col-span-3">
          <TimeSeriesChart title="Emotional Analysis" data={chart.data} series={EMOTION_SERIES} time={chart.end} testId="emotion-chart" range={range} onRangeChange={setRange} />
        </div>
        <div className="lg:col-span-3">
          <TimeSeriesChart title="Valence & Arousal" data={chart.data} series={AFFECT_SERIES} time={chart.end} testId="affect-chart" range={range} onRangeChange={setRange} />
        </div>
      </div>
    </div>
  );
}
