export default function MetricCard({ icon: Icon, label, value, sub, testId }) {
  return (
    <div className="panel flex items-start gap-3 p-4" data-testid={testId}>
      {Icon && (
        <div className="rounded-lg bg-secondary/15 p-2 text-secondary">
          <Icon className="h-5 w-5" />
        </div>
      )}
      <div className="min-w-0">
        <div className="text-xs font-semibold tracking-wide text-muted uppercase">{label}</div>
        <div className="mt-1 text-2xl font-bold" data-role="value">
          {value}
        </div>
        {sub && <div className="mt-0.5 text-xs text-muted">{sub}</div>}
      </div>
    </div>
  );
}
