import { useCallback, useEffect, useState } from 'react';
import { AlertTriangle, Camera, Check, Cpu, Globe, KeyRound, Loader2, Mic, Moon, RefreshCw, Shield, Sun, Trash2, User, X } from 'lucide-react';
import { clearSessionStorage, invoke, relaunch } from '../platform/adapter.js';
import { useAuth } from '../lib/auth.jsx';
import { LOCAL, markPageLeaving, processingFpsMode } from '../lib/storage.js';
import { applyTheme, storedTheme } from '../lib/theme.js';
import { useAppVersion, useUpdater } from '../lib/useUpdater.js';
import { blockedText, deviceLabel } from '../lib/devices.js';
import TextField from '../components/TextField.jsx';

export const RESET_CONFIRM = 'Are you sure you want to perform a factory reset? All local accounts and system preferences will be permanently deleted. This cannot be undone.';

function Section({ title, icon: Icon, children, testId, header, warning = false }) {
  return (
    <section className={`panel p-5 ${warning ? 'border-warning' : ''}`} data-testid={testId}>
      <div className="mb-4 flex items-center justify-between gap-2">
        <h2 className={`flex items-center gap-2 text-sm font-bold tracking-wide uppercase ${warning ? 'text-warning' : ''}`}>
          {Icon && <Icon className="h-4 w-4" />}
          {title}
        </h2>
        {header}
      </div>
      {children}
    </section>
  );
}

function Choice({ selected, onClick, children, testId }) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-pressed={selected}
      data-testid={testId}
      className={`flex-1 rounded-lg border px-4 py-3 text-left text-sm transition-colors ${
        selected ? 'border-secondary bg-secondary text-white' : 'border-panel-border hover:border-secondary'
      }`}
    >
      {children}
    </button>
  );
}

/** Runs the camera/microphone check: permission, blocked state, device lists. */
async function checkDevices() {
  const md = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  let cameraBlocked = false;
  let micBlocked = false;
  try {
    if (!md || typeof md.getUserMedia !== 'function') throw Object.assign(new Error('Media devices are not available'), { name: 'NotSupportedError' });
    const stream = await md.getUserMedia({ video: true, audio: true });
    stream.getTracks().forEach((t) => t.stop());
  } catch (e) {
    console.error('Device permission check failed', e);
    if (e && (e.name === 'NotAllowedError' || e.name === 'PermissionDeniedError')) {
      const blocked = async (name) => {
        try {
          const status = await navigator.permissions.query({ name });
          return status.state !== 'granted';
        } catch {
          return true;
        }
      };
      cameraBlocked = await blocked('camera');
      micBlocked = await blocked('microphone');
    }
  }
  let devices = null;
  try {
    if (!md || typeof md.enumerateDevices !== 'function') throw new Error('Device enumeration is not available');
    devices = await md.enumerateDevices();
  } catch (e) {
    console.error('Device enumeration failed', e);
  }
  return { cameraBlocked, micBlocked, devices };
}

/** A list of one kind of device; the choice is also kept as the preferred device under storageKey. */
function DeviceSelect({ icon: Icon, label, kind, emptyText, devices, value, onChange, storageKey }) {
  return (
    <label className="text-xs">
      <span className="mb-1 flex items-center gap-1 font-semibold">
        <Icon className="h-3.5 w-3.5" /> {label}
      </span>
      <select
        className="w-full rounded-lg border border-panel-border bg-panel px-2 py-1.5 text-sm"
        value={value}
        aria-label={label}
        onChange={(e) => {
          onChange(e.target.value);
          localStorage.setItem(storageKey, e.target.value);
        }}
      >
        {devices.length === 0 ? (
          <option value="">{emptyText}</option>
        ) : (
          devices.map((d) => (
            <option key={d.deviceId} value={d.deviceId}>
              {deviceLabel(d, kind)}
            </option>
          ))
        )}
      </select>
    </label>
  );
}

/** A password field of the credentials dialog under its caption; onChange gets the new text. */
function PasswordField({ className, label, ...props }) {
  return (
    <TextField
      className={`${className} block text-xs font-semibold`}
      lead={label}
      type="password"
      placeholder="••••••••"
      inputClassName="mt-1 w-full rounded-lg border border-panel-border bg-app-bg px-3 py-2 text-sm font-normal"
      {...props}
    />
  );
}

export default function Settings() {
  const auth = useAuth();
  const version = useAppVersion();
  const updater = useUpdater();
  const [theme, setTheme] = useState(storedTheme);
  const [rememberedEmail, setRememberedEmail] = useState(null);
  const [fpsMode, setFpsMode] = useState(processingFpsMode);
  const [cameras, setCameras] = useState([]);
  const [mics, setMics] = useState([]);
  const [camera, setCamera] = useState(() => localStorage.getItem(LOCAL.preferredCamera) ?? '');
  const [mic, setMic] = useState(() => localStorage.getItem(LOCAL.preferredMic) ?? '');
  const [cameraBlocked, setCameraBlocked] = useState(false);
  const [micBlocked, setMicBlocked] = useState(false);
  const [checking, setChecking] = useState(false);
  const [online, setOnline] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [currentPass, setCurrentPass] = useState('');
  const [newPass, setNewPass] = useState('');

  // The remembered email when there is one, else the one signed in with here.
  const shownEmail = rememberedEmail ?? auth.email ?? 'Loading...';

  const runDeviceCheck = useCallback(async () => {
    setChecking(true);
    setCameraBlocked(false);
    setMicBlocked(false);
    const r = await checkDevices();
    setCameraBlocked(r.cameraBlocked);
    setMicBlocked(r.micBlocked);
    if (r.devices) {
      const cams = r.devices.filter((d) => d.kind === 'videoinput');
      const mcs = r.devices.filter((d) => d.kind === 'audioinput');
      setCameras(cams);
      setMics(mcs);
      setCamera((cur) => {
        if (cur || !cams.length) return cur;
        localStorage.setItem(LOCAL.preferredCamera, cams[0].deviceId);
        return cams[0].deviceId;
      });
      setMic((cur) => {
        if (cur || !mcs.length) return cur;
        localStorage.setItem(LOCAL.preferredMic, mcs[0].deviceId);
        return mcs[0].deviceId;
      });
    }
    setChecking(false);
  }, []);

  useEffect(() => {
    let alive = true;
    invoke('get_remembered_email')
      .then((remembered) => {
        console.log('Remembered email from backend:', remembered);
        if (alive && typeof remembered === 'string' && remembered !== 'None' && remembered !== '') setRememberedEmail(remembered);
      })
      .catch(() => console.log('No remembered user found on this device.'));
    runDeviceCheck();
    // Connection status: the web view's own network state.
    const update = () => alive && setOnline(typeof navigator !== 'undefined' && navigator.onLine === true);
    update();
    window.addEventListener('online', update);
    window.addEventListener('offline', update);
    return () => {
      alive = false;
      window.removeEventListener('online', update);
      window.removeEventListener('offline', update);
    };
  }, [runDeviceCheck]);

  function chooseTheme(t) {
    applyTheme(t);
    localStorage.setItem(LOCAL.theme, t);
    setTheme(t);
  }

  function chooseFps(mode) {
    localStorage.setItem(LOCAL.fpsMode, mode);
    setFpsMode(mode);
  }

  async function submitPassword(e) {
    e.preventDefault();
    setBusy(true);
    try {
      await invoke('update_password', { email: shownEmail, oldPass: currentPass, newPass });
      window.alert('Password updated successfully!');
      setDialogOpen(false);
      setCurrentPass('');
      setNewPass('');
    } catch (err) {
      window.alert(typeof err === 'string' ? err : (err?.message ?? String(err)));
    } finally {
      setBusy(false);
    }
  }

  async function factoryReset() {
    if (!window.confirm(RESET_CONFIRM)) return;
    try {
      await invoke('factory_reset_backend');
    } catch (err) {
      console.error('Reset failed:', err);
      window.alert('An error occurred during reset. Some data may still persist.');
      return;
    }
    markPageLeaving();
    localStorage.clear();
    clearSessionStorage();
    window.location.assign('/');
  }

  async function openPrivacy(settingType) {
    try {
      await invoke('open_privacy_settings', { settingType });
    } catch (err) {
      console.error('Could not open privacy settings:', err);
    }
  }

  async function reloadApp() {
    try {
      await relaunch();
    } catch {
      window.location.reload();
    }
  }

  const updateBusy = updater.status === 'checking' || updater.status === 'installing';
  const updateLabel =
    updater.status === 'checking' ? 'Checking...' : updater.status === 'installing' ? 'Installing...' : updater.status === 'available' ? 'Install & Restart' : 'Check for Updates';
  let updateLine = null;
  if (updater.status === 'up-to-date') updateLine = <span className="text-tertiary">{" You're up to date"}</span>;
  else if (updater.status === 'available') updateLine = <span className="text-secondary">{` Update ${updater.version} available`}</span>;
  else if (updater.status === 'error') updateLine = <span className="text-warning">{updater.error || 'Update check failed'}</span>;

  const blocked = cameraBlocked || micBlocked;

  return (
    <div className="mx-auto max-w-4xl p-8" data-testid="settings-view">
      <h1 className="text-2xl font-bold">
        {'System '}
        <span className="text-secondary">Settings</span>
      </h1>
      <p className="mt-1 text-sm text-muted">Configure your Desktop environment and SDK preferences.</p>

      <div className="mt-6 space-y-5">
        <Section title="Account Management" icon={User} testId="account-section">
          <div className="flex flex-wrap items-center justify-between gap-3">
            <div>
              <div className="text-[10px] font-semibold tracking-wider text-muted uppercase">Authenticated As</div>
              <div className="font-mono text-sm" data-testid="account-email">
                {shownEmail}
              </div>
            </div>
            <button type="button" onClick={() => setDialogOpen(true)} className="flex items-center gap-2 rounded-lg bg-secondary px-4 py-2 text-sm font-semibold text-white">
              <KeyRound className="h-4 w-4" /> Change Password
            </button>
          </div>
        </Section>

        <Section title="Visual Appearance" icon={Sun} testId="appearance-section">
          <div className="flex gap-3">
            <Choice selected={theme === 'light'} onClick={() => chooseTheme('light')} testId="theme-light">
              <span className="flex items-center gap-2 font-semibold">
                <Sun className="h-4 w-4" /> Light Mode
              </span>
            </Choice>
            <Choice selected={theme === 'dark'} onClick={() => chooseTheme('dark')} testId="theme-dark">
              <span className="flex items-center gap-2 font-semibold">
                <Moon className="h-4 w-4" /> Dark Mode
              </span>
            </Choice>
          </div>
          <p className="mt-2 text-xs text-muted">Compliant with WCAG 2.1 Contrast Standards</p>
        </Section>

        <Section title="Connections" icon={Globe} testId="connections-section">
          <p className="text-sm">Internet connection required for software updates.</p>
          <p className="mt-2 text-sm" data-testid="connection-status">
            {'Status: '}
            <span className={online ? 'font-bold text-tertiary' : 'font-bold text-muted'}>{online ? 'ONLINE' : 'OFFLINE'}</span>
          </p>
        </Section>

        <Section title="Processing Settings" icon={Cpu} testId="processing-section">
          <div className="flex gap-3">
            <Choice selected={fpsMode === 'original'} onClick={() => chooseFps('original')} testId="fps-original">
              <div className="font-semibold">Original FPS</div>
              <div className="text-xs opacity-80">Slower, most accurate</div>
            </Choice>
            <Choice selected={fpsMode === 'base15'} onClick={() => chooseFps('base15')} testId="fps-base15">
              <div className="font-semibold">Base 15 FPS</div>
              <div className="text-xs opacity-80">Faster processing</div>
            </Choice>
          </div>
          <p className="mt-2 text-xs text-muted">Base 15 FPS re-encodes video to 15fps before analysis to speed up processing</p>
        </Section>

        <Section
          title="Hardware Input"
          icon={Camera}
          testId="hardware-section"
          header={
            <button
              type="button"
              onClick={runDeviceCheck}
              disabled={checking}
              title="Re-check camera/microphone permissions"
              className="flex items-center gap-1 rounded-lg border border-panel-border px-3 py-1 text-xs disabled:opacity-60"
            >
              <RefreshCw className={`h-3.5 w-3.5 ${checking ? 'animate-spin' : ''}`} />
              {checking ? 'Checking...' : 'Re-Request Permissions'}
            </button>
          }
        >
          {blocked ? (
            <div className="rounded-lg border border-warning p-4 text-warning" data-testid="blocked-panel">
              <div className="flex items-center gap-2 font-bold">
                <AlertTriangle className="h-4 w-4" /> Hardware Access Blocked
              </div>
              <p className="mt-1 text-sm">{blockedText(cameraBlocked, micBlocked)}</p>
              <div className="mt-3 flex flex-wrap gap-2 text-xs">
                <button type="button" onClick={runDeviceCheck} disabled={checking} className="rounded-lg bg-warning px-3 py-1.5 font-semibold text-white">
                  {checking ? 'Checking...' : 'Retry Permissions'}
                </button>
                {cameraBlocked && (
                  <button type="button" onClick={() => openPrivacy('camera')} className="rounded-lg border border-warning px-3 py-1.5">
                    Camera Settings
                  </button>
                )}
                {micBlocked && (
                  <button type="button" onClick={() => openPrivacy('microphone')} className="rounded-lg border border-warning px-3 py-1.5">
                    Mic Settings
                  </button>
                )}
                <button type="button" onClick={reloadApp} className="rounded-lg border border-warning px-3 py-1.5">
                  Reload App
                </button>
              </div>
            </div>
          ) : (
            <div className="grid gap-4 sm:grid-cols-2">
              <DeviceSelect
                icon={Camera}
                kind="Camera"
                label="Active Camera Source"
                emptyText="No cameras found"
                devices={cameras}
                value={camera}
                onChange={setCamera}
                storageKey={LOCAL.preferredCamera}
              />
              <DeviceSelect
                icon={Mic}
                kind="Microphone"
                label="Active Microphone Source"
                emptyText="No microphones found"
                devices={mics}
                value={mic}
                onChange={setMic}
                storageKey={LOCAL.preferredMic}
              />
            </div>
          )}
        </Section>

        <Section title="Software & Security" icon={Shield} testId="software-section">
          <div className="flex flex-wrap items-center justify-between gap-3">
            <div>
              <div className="font-mono text-sm" data-testid="settings-version">{`Version ${version || '...'}`}</div>
              <div className="mt-1 text-xs" data-testid="update-status">
                {updateLine}
              </div>
            </div>
            <button
              type="button"
              onClick={() => (updater.status === 'available' ? updater.install() : updater.check())}
              disabled={updateBusy}
              className="flex items-center gap-2 rounded-lg bg-secondary px-4 py-2 text-sm font-semibold text-white disabled:opacity-60"
            >
              {updateBusy && <Loader2 className="h-4 w-4 animate-spin" />}
              {updateLabel}
            </button>
          </div>
        </Section>

        <Section title="Warning" icon={AlertTriangle} testId="reset-section" warning>
          <div className="flex flex-wrap items-center justify-between gap-3">
            <div>
              <div className="font-bold">Factory Reset</div>
              <p className="text-xs text-muted">This wipes all local accounts from this machine.</p>
            </div>
            <button type="button" onClick={factoryReset} className="flex items-center gap-2 rounded-lg bg-warning px-4 py-2 text-sm font-semibold text-white">
              <Trash2 className="h-4 w-4" /> Perform Reset
            </button>
          </div>
        </Section>
      </div>

      {dialogOpen && (
        <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" role="dialog" aria-modal="true" aria-label="Update Credentials">
          <form onSubmit={submitPassword} className="panel w-full max-w-sm p-6 shadow-2xl">
            <div className="mb-4 flex items-center justify-between">
              <h2 className="text-lg font-bold">
                {'Update '}
                <span className="text-secondary">Credentials</span>
              </h2>
              <button type="button" onClick={() => setDialogOpen(false)} aria-label="Close" className="rounded p-1 hover:bg-panel-border">
                <X className="h-4 w-4" />
              </button>
            </div>
            <PasswordField className="mb-3" label="Current Password" value={currentPass} onChange={setCurrentPass} autoComplete="current-password" />
            <PasswordField className="mb-4" label="New Password" value={newPass} onChange={setNewPass} autoComplete="new-password" />
            <button
              type="submit"
              disabled={busy || !currentPass || !newPass}
              className="flex w-full items-center justify-center gap-2 rounded-lg bg-secondary px-4 py-2 text-sm font-semibold text-white disabled:opacity-60"
            >
              {busy ? <Loader2 className="h-4 w-4 animate-spin" /> : <Check className="h-4 w-4" />}
              Verify & Update
            </button>
          </form>
        </div>
      )}
    </div>
  );
}
