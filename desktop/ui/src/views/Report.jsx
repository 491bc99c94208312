// Session report window (filled in by its own change).
export default function Report() {
  return (
    <div className="p-8" data-testid="report-view">
      <h1 className="text-2xl font-bold">Session Report</h1>
    </div>
  );
}
