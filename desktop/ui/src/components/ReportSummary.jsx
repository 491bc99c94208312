import { reportSummary } from '../lib/summary.js';

export default function ReportSummary({ stats }) {
  const s = reportSummary(stats);
  return (
    <section className="panel p-4" data-testid="report-summary">
      <h3 className="mb-3 text-sm font-bold">Report Summary</h3>
      <div className="mb-3 grid grid-cols-3 gap-2 text-center">
        <div className="rounded-lg bg-app-bg p-2">
          <div className="text-[10px] text-muted uppercase">Avg Valence</div>
          <div className="font-mono text-lg font-bold">{s.valenceText}</div>
        </div>
        <div className="rounded-lg bg-app-bg p-2">
          <div className="text-[10px] text-muted uppercase">Dominant State</div>
          <div className="text-lg font-bold">{s.dominant}</div>
        </div>
        <div className="rounded-lg bg-app-bg p-2">
          <div className="text-[10px] text-muted uppercase">Mood Shifts</div>
          <div className="font-mono text-lg font-bold">{s.moodShifts}</div>
        </div>
      </div>
      <div className="mb-2 text-xs text-muted">{`Reliability: ${s.reliability.toFixed(1)}%`}</div>
      <div className="space-y-2 text-sm leading-relaxed" data-testid="summary-text">
        <p>{s.overview}</p>
        <p>{s.arousal}</p>
        {s.note && <p className="text-warning">{s.note}</p>}
        <p>
          <strong>Conclusion:</strong> {s.conclusion}
        </p>
      </div>
    </section>
  );
}
