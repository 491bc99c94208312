// Live camera analysis view (filled in by its own change).
export default function LiveAnalysis() {
  return (
    <div className="p-8" data-testid="live-analysis-view">
      <h1 className="text-2xl font-bold">Live Analysis</h1>
    </div>
  );
}
