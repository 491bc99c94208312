import { useRef, useState } from 'react';
import { Minus, Plus, Scissors } from 'lucide-react';
import { NUDGE_STEP, moveIn, moveOut, moveRange, orderRange, selectionLabel } from '../lib/splice.js';

/** "Splice Range Selector": IN at the first click, OUT at the second. */
export default function SpliceSelector({ duration, frameCount, onExport, busy }) {
  const [inPoint, setIn] = useState(null);
  const [outPoint, setOut] = useState(null);
  const track = useRef(null);
  const drag = useRef(null);

  const toTime = (clientX) => {
    const rect = track.current.getBoundingClientRect();
    const r = rect.width > 0 ? (clientX - rect.left) / rect.width : 0;
    return Math.min(duration, Math.max(0, r * duration));
  };

  function onTrackClick(e) {
    if (drag.current?.moved) return;
    const t = toTime(e.clientX);
    if (inPoint === null) setIn(t);
    else if (outPoint === null) {
      const [a, b] = orderRange(inPoint, t);
      setIn(a);
      setOut(b);
    }
  }

  function startDrag(kind, e) {
    e.stopPropagation();
    e.preventDefault();
    drag.current = { kind, x: e.clientX, start: inPoint, end: outPoint, moved: false };
    const move = (ev) => {
      const d = drag.current;
      if (!d) return;
      d.moved = true;
      const t = toTime(ev.clientX);
      if (d.kind === 'in') setIn(moveIn(t, d.end, duration));
      else if (d.kind === 'out') setOut(moveOut(t, d.start, duration));
      else {
        const delta = t - toTime(d.x);
        const [s, en] = moveRange(d.start, d.end, delta, duration);
        setIn(s);
        setOut(en);
      }
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      setTimeout(() => (drag.current = null), 0);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }

  const pct = (t) => (duration > 0 ? (t / duration) * 100 : 0);
  const complete = inPoint !== null && outPoint !== null;

  return (
    <section className="panel p-4 print-hidden" data-testid="splice-selector">
      <div className="mb-2 flex items-center gap-2 text-sm font-bold">
        <Scissors className="h-4 w-4" /> Splice Range Selector
      </div>
      <div ref={track} onClick={onTrackClick} className="relative h-10 cursor-crosshair rounded-lg bg-panel-border" data-testid="splice-track">
        {complete && (
          <div
            className="absolute top-0 bottom-0 cursor-grab bg-secondary/30"
            style={{ left: `${pct(inPoint)}%`, width: `${pct(outPoint) - pct(inPoint)}%` }}
            onPointerDown={(e) => startDrag('range', e)}
          />
        )}
        {inPoint !== null && (
          <div
            className="absolute top-0 bottom-0 w-1.5 -translate-x-1/2 cursor-ew-resize bg-green-500"
            style={{ left: `${pct(inPoint)}%` }}
            onPointerDown={(e) => outPoint !== null && startDrag('in', e)}
          />
        )}
        {outPoint !== null && (
          <div
            className="absolute top-0 bottom-0 w-1.5 -translate-x-1/2 cursor-ew-resize bg-red-500"
            style={{ left: `${pct(outPoint)}%` }}
            onPointerDown={(e) => startDrag('out', e)}
          />
        )}
      </div>
      <div className="mt-2 flex flex-wrap items-center gap-3 text-xs">
        {inPoint === null ? (
          <span>Click to set IN point</span>
        ) : (
          <span className="flex items-center gap-1">
            <button
              type="button"
              aria-label="IN earlier"
              className="rounded bg-panel-border p-0.5"
              onClick={() => setIn(outPoint !== null ? moveIn(inPoint - NUDGE_STEP, outPoint, duration) : Math.max(0, inPoint - NUDGE_STEP))}
            >
              <Minus className="h-3 w-3" />
            </button>
            <span className="font-mono">{`IN ${inPoint.toFixed(1)}s`}</span>
            <button
              type="button"
              aria-label="IN later"
              className="rounded bg-panel-border p-0.5"
              onClick={() => setIn(outPoint !== null ? moveIn(inPoint + NUDGE_STEP, outPoint, duration) : Math.min(duration, inPoint + NUDGE_STEP))}
            >
              <Plus className="h-3 w-3" />
            </button>
          </span>
        )}
        {inPoint !== null && outPoint === null && <span>Click to set OUT point</span>}
        {outPoint !== null && (
          <span className="flex items-center gap-1">
            <button type="button" aria-label="OUT earlier" className="rounded bg-panel-border p-0.5" onClick={() => setOut(moveOut(outPoint - NUDGE_STEP, inPoint, duration))}>
              <Minus className="h-3 w-3" />
            </button>
            <span className="font-mono">{`OUT ${outPoint.toFixed(1)}s`}</span>
            <button type="button" aria-label="OUT later" className="rounded bg-panel-border p-0.5" onClick={() => setOut(moveOut(outPoint + NUDGE_STEP, inPoint, duration))}>
              <Plus className="h-3 w-3" />
            </button>
          </span>
        )}
        {complete && <span className="text-muted">{selectionLabel(inPoint, outPoint, duration, frameCount)}</span>}
        <button
          type="button"
          disabled={!complete || busy}
          onClick={() => onExport(inPoint, outPoint)}
          className="ml-auto rounded bg-secondary px-3 py-1 font-semibold text-white disabled:opacity-50"
        >
          Export CSV
        </button>
      </div>
    </section>
  );
}
