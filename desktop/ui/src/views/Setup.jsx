import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { CheckCircle2, Loader2 } from 'lucide-react';
import { invoke } from '../platform/adapter.js';
import TextField from '../components/TextField.jsx';

export const STEP = { identify: 'IDENTIFY', downloading: 'DOWNLOADING', success: 'SUCCESS' };

/** A text field under its caption; onChange gets the new text. */
function Field({ label, ...props }) {
  return (
    <TextField className="block text-sm font-medium" lead={label} inputClassName="mt-1 w-full rounded-lg border border-panel-border bg-app-bg px-3 py-2 outline-none" {...props} />
  );
}

export default function Setup() {
  const navigate = useNavigate();
  const [step, setStep] = useState(STEP.identify);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [progress, setProgress] = useState(0);
  const timers = useRef([]);

  useEffect(
    () => () => {
      for (const t of timers.current) (clearTimeout(t), clearInterval(t));
    },
    [],
  );

  async function save(e) {
    e.preventDefault();
    setStep(STEP.downloading);
    setProgress(0);
    try {
      await invoke('save_account_info', { config: { email, password }, allowOverwrite: false });
      await invoke('set_remembered_email', { email });
    } catch (err) {
      console.error('Account setup failed:', err);
      window.alert(err && typeof err.message === 'string' ? err.message : String(err));
      setStep(STEP.identify);
      return;
    }
    let value = 0;
    const interval = setInterval(() => {
      value = Math.min(100, value + 10);
      setProgress(value);
      if (value >= 100) {
        clearInterval(interval);
        timers.current.push(setTimeout(() => setStep(STEP.success), 500));
      }
    }, 100);
    timers.current.push(interval);
  }

  return (
    <div className="flex min-h-screen items-center justify-center bg-app-bg p-6 text-main-font">
      <div className="panel w-full max-w-md p-8 shadow-xl">
        <h1 className="text-center text-3xl font-black tracking-tight">
          {'Profile '}
          <span className="text-secondary">Provisioning</span>
        </h1>
        <p className="mt-1 text-center text-sm text-muted">Secure Local Environment Setup</p>

        {step === STEP.identify && (
          <form onSubmit={save} className="mt-8 space-y-4" aria-label="Account setup">
            {/* Plain text, kept exactly as typed: sign-in compares the email exactly. */}
            <Field label="Email" type="text" inputMode="email" spellCheck={false} autoCapitalize="off" placeholder="analyst@example.com" value={email} onChange={setEmail} />
            <Field label="Password" type="password" placeholder="••••••••" value={password} onChange={setPassword} />
            <button type="submit" disabled={!email || !password} className="w-full rounded-lg bg-secondary py-2.5 font-semibold text-white disabled:opacity-50">
              Encrypt &amp; Save Profile
            </button>
            <button type="button" onClick={() => navigate('/login')} className="w-full rounded-lg border border-panel-border py-2.5 text-sm">
              Cancel
            </button>
          </form>
        )}

        {step === STEP.downloading && (
          <div className="mt-8 flex flex-col items-center gap-4" data-testid="setup-progress">
            <Loader2 className="h-8 w-8 animate-spin text-secondary" />
            <div className="text-sm font-medium">Building Secure Vault...</div>
            <div className="h-2 w-full overflow-hidden rounded-full bg-panel-border" role="progressbar" aria-valuenow={progress} aria-valuemin={0} aria-valuemax={100}>
              <div className="h-full bg-secondary transition-all" style={{ width: `${progress}%` }} />
            </div>
          </div>
        )}

        {step === STEP.success && (
          <div className="mt-8 flex flex-col items-center gap-4">
            <CheckCircle2 className="h-12 w-12 text-tertiary" />
            <div className="text-lg font-semibold">Setup Complete</div>
            <button type="button" onClick={() => navigate('/login')} className="w-full rounded-lg bg-secondary py-2.5 font-semibold text-white">
              Go to Login
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
