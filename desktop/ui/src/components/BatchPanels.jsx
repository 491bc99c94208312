import { useState } from 'react';
import { ChevronDown, ChevronUp } from 'lucide-react';

export function BatchQueue({ queue }) {
  const [open, setOpen] = useState(true);
  const done = queue.filter((q) => q.status === 'done').length;
  return (
    <section className="panel print-hidden p-3" data-testid="batch-queue">
      <button type="button" className="flex w-full items-center justify-between text-sm font-bold" onClick={() => setOpen((o) => !o)}>
        {`Bulk Processing (${done}/${queue.length})`}
        {open ? <ChevronUp className="h-4 w-4" /> : <ChevronDown className="h-4 w-4" />}
      </button>
      {open && (
        <ul className="mt-2 space-y-2">
          {queue.map((q) => (
            <li key={q.path} className="text-xs">
              <div className="flex justify-between gap-2">
                <span className="truncate">{q.name}</span>
                <span className={`font-mono ${q.status === 'error' ? 'text-warning' : ''}`}>{q.status.toUpperCase()}</span>
              </div>
              <div className="mt-1 h-1.5 overflow-hidden rounded-full bg-panel-border">
                <div className="h-full bg-secondary transition-all" style={{ width: `${q.progress}%` }} />
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function BatchCompleteDialog({ queue, folder, onDone }) {
  const done = queue.filter((q) => q.status === 'done').length;
  const failed = queue.filter((q) => q.status === 'error').length;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60" role="dialog" aria-label="Batch Complete">
      <div className="panel w-96 p-6 shadow-2xl">
        <h2 className="text-lg font-bold">Batch Complete</h2>
        <p className="mt-1 text-sm">{`${done} of ${queue.length} files processed`}</p>
        {failed > 0 && <p className="text-sm text-warning">{`${failed} failed`}</p>}
        <ul className="mt-3 max-h-48 space-y-1 overflow-auto text-xs">
          {queue.map((q) => (
            <li key={q.path} className="flex justify-between gap-2">
              <span className="truncate">{q.name}</span>
              <span>{q.status === 'done' ? '✓ Done' : '✗ Failed'}</span>
            </li>
          ))}
        </ul>
        <div className="mt-3 text-xs text-muted">Saved to</div>
        <div className="font-mono text-xs break-all">{folder}</div>
        <button type="button" onClick={onDone} className="mt-4 w-full rounded-lg bg-secondary py-2 font-semibold text-white">
          Done
        </button>
      </div>
    </div>
  );
}
