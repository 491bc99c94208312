import { useEffect, useRef, useState } from 'react';
import { Brush, CartesianGrid, Line, LineChart, ReferenceLine, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';

export const MARKER_COLOR = '#BEA6F2';

function tick(t) {
  return `${Number(t).toFixed(Number.isInteger(Number(t)) ? 0 : 1)}s`;
}

/**
 * series: [{ key, label, color }]
 * onSeek(t, dragging): seeks the video; dragging pauses it.
 */
export default function TimeSeriesChart({ title, data, series, time = 0, onSeek, testId, range: sharedRange, onRangeChange }) {
  const [hidden, setHidden] = useState(() => new Set());
  const [ownRange, setOwnRange] = useState(null);
  // Charts that share one zoom range pass it in (with onRangeChange).
  const shared = typeof onRangeChange === 'function';
  const range = shared ? (sharedRange ?? null) : ownRange;
  const setRange = shared ? onRangeChange : setOwnRange;
  const dragging = useRef(false);

  useEffect(() => {
    if (!shared) setOwnRange(null);
  }, [data, shared]);

  const start = range ? range.startIndex : 0;
  const end = range ? range.endIndex : Math.max(0, (data?.length ?? 1) - 1);

  function seekFrom(state, drag) {
    if (!onSeek || !state) return;
    const label = state.activeLabel ?? (state.activeTooltipIndex != null ? data?.[state.activeTooltipIndex]?.timestamp : undefined);
    const t = Number(label);
    if (Number.isFinite(t)) onSeek(t, drag);
  }

  function toggle(key) {
    setHidden((h) => {
      const next = new Set(h);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  }

  return (
    <section className="panel p-4" data-testid={testId}>
      <div className="mb-2 flex flex-wrap items-center justify-between gap-2">
        <h3 className="text-sm font-bold">{title}</h3>
        <div className="flex flex-wrap items-center gap-1">
          {series.map((s) => (
            <button
              type="button"
              key={s.key}
              onClick={() => toggle(s.key)}
              aria-pressed={!hidden.has(s.key)}
              className={`flex items-center gap-1 rounded px-2 py-0.5 text-[10px] ${hidden.has(s.key) ? 'opacity-40' : ''}`}
            >
              <span className="h-2 w-2 rounded-full" style={{ backgroundColor: s.color }} />
              {s.label}
            </button>
          ))}
          <button type="button" onClick={() => setRange(null)} className="print-hidden ml-1 rounded bg-panel-border px-2 py-0.5 text-[10px]">
            Reset Zoom
          </button>
        </div>
      </div>
      <div className="chart-body h-64 w-full select-none">
        <ResponsiveContainer width="100%" height="100%">
          <LineChart
            data={data}
            margin={{ top: 5, right: 10, bottom: 5, left: -20 }}
            onMouseDown={(s) => {
              dragging.current = true;
              seekFrom(s, true);
            }}
            onMouseMove={(s) => dragging.current && seekFrom(s, true)}
            onMouseUp={(s) => {
              if (dragging.current) seekFrom(s, false);
              dragging.current = false;
            }}
            onMouseLeave={() => {
              dragging.current = false;
            }}
          >
            <CartesianGrid strokeDasharray="3 3" strokeOpacity={0.25} />
            <XAxis dataKey="timestamp" type="number" domain={['dataMin', 'dataMax']} tickFormatter={tick} tick={{ fontSize: 10 }} allowDataOverflow />
            <YAxis domain={[0, 100]} tick={{ fontSize: 10 }} />
            <Tooltip labelFormatter={tick} formatter={(v) => (typeof v === 'number' ? v.toFixed(1) : v)} isAnimationActive={false} />
            {series
              .filter((s) => !hidden.has(s.key))
              .map((s) => (
                <Line key={s.key} type="monotone" dataKey={s.key} name={s.label} stroke={s.color} dot={false} strokeWidth={2} isAnimationActive={false} />
              ))}
            <ReferenceLine x={time} stroke={MARKER_COLOR} strokeWidth={2} ifOverflow="hidden" />
            {data && data.length > 1 && (
              <Brush
                dataKey="timestamp"
                height={18}
                stroke="#58BEE6"
                fill="rgba(88, 190, 230, 0.08)"
                startIndex={start}
                endIndex={end}
                tickFormatter={tick}
                onChange={(r) => r && setRange({ startIndex: r.startIndex ?? 0, endIndex: r.endIndex ?? data.length - 1 })}
              />
            )}
          </LineChart>
        </ResponsiveContainer>
      </div>
    </section>
  );
}
