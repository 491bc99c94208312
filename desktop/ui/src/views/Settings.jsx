// System settings view (filled in by its own change).
export default function Settings() {
  return (
    <div className="p-8" data-testid="settings-view">
      <h1 className="text-2xl font-bold">
        {'System '}
        <span className="text-secondary">Settings</span>
      </h1>
      <p className="mt-1 text-sm text-muted">Configure your Desktop environment and SDK preferences.</p>
    </div>
  );
}
