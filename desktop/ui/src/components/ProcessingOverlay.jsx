import { Loader2 } from 'lucide-react';

export const STATUS_TEXT = {
  preparing: 'Initialising...',
  're-encoding': 'Converting to 15fps...',
  analysing: 'Processing Video...',
  loading: 'Loading results...',
};

/** The texts of the processing overlay for its state. */
export function overlayTexts({ state, progress, batch, batchTotal, finished, totalFiles }) {
  const multi = batch && totalFiles > 1;
  // One state at a time: once the analysis is over and its results are being
  // read, the overlay says so ("Processing Complete", "Loading results..."),
  // never "Processing Video..." beside "Processing Complete".
  const shown = multi ? batchTotal : state === 'loading' ? 100 : progress;
  const complete = shown >= 100;
  let title;
  if (complete) title = 'Processing Complete';
  else if (batch) title = 'Processing Batch';
  else if (state === 'preparing') title = 'Preparing Analysis';
  else if (state === 're-encoding') title = 'Re-encoding Video';
  else title = 'Analysing Media';
  return {
    percent: `${Math.floor(shown)}%`,
    caption: complete ? 'Complete' : batch ? 'Total Progress' : 'Analysing',
    title,
    batchLine: batch ? `File ${finished + 1} of ${totalFiles}` : null,
    status: STATUS_TEXT[state] ?? STATUS_TEXT.preparing,
    value: shown,
  };
}

export default function ProcessingOverlay(props) {
  const t = overlayTexts(props);
  const r = 54;
  const c = 2 * Math.PI * r;
  return (
    <div className="print-hidden fixed inset-0 z-40 flex items-center justify-center bg-black/60 backdrop-blur-sm" data-testid="processing-overlay">
      <div className="panel flex w-80 flex-col items-center gap-3 p-8 text-center shadow-2xl">
        <div className="relative h-36 w-36">
          <svg viewBox="0 0 120 120" className="h-full w-full -rotate-90">
            <circle cx="60" cy="60" r={r} fill="none" stroke="currentColor" strokeOpacity="0.15" strokeWidth="8" />
            <circle
              cx="60"
              cy="60"
              r={r}
              fill="none"
              stroke="#58BEE6"
              strokeWidth="8"
              strokeLinecap="round"
              strokeDasharray={c}
              strokeDashoffset={c * (1 - Math.min(100, t.value) / 100)}
            />
          </svg>
          <div className="absolute inset-0 flex flex-col items-center justify-center">
            <span className="text-3xl font-black" data-testid="processing-percent">
              {t.percent}
            </span>
            <span className="text-[10px] tracking-widest text-muted uppercase">{t.caption}</span>
          </div>
        </div>
        <div className="text-lg font-bold">{t.title}</div>
        {t.batchLine && <div className="text-sm">{t.batchLine}</div>}
        <div className="flex items-center gap-2 text-xs text-muted">
          <Loader2 className="h-3 w-3 animate-spin" />
          {t.status}
        </div>
      </div>
    </div>
  );
}
