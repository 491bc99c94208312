import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { Loader2, Lock, Mail } from 'lucide-react';
import { invoke } from '../platform/adapter.js';
import { useAuth } from '../lib/auth.jsx';
import { LOCAL } from '../lib/storage.js';
import { useAppVersion } from '../lib/useUpdater.js';
import TextField from '../components/TextField.jsx';

/** A text field with an icon in front; onChange gets the new text. */
function IconField({ icon: Icon, ...props }) {
  return (
    <TextField
      className="flex items-center gap-3 rounded-lg border border-panel-border bg-app-bg px-3 py-2"
      lead={<Icon className="h-4 w-4 text-muted" />}
      inputClassName="w-full bg-transparent outline-none"
      {...props}
    />
  );
}

export default function Login() {
  const navigate = useNavigate();
  const { markSignedIn } = useAuth();
  const version = useAppVersion();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let alive = true;
    invoke('get_remembered_email')
      .then((remembered) => {
        if (alive && typeof remembered === 'string' && remembered !== 'None') {
          setEmail(remembered);
          setRemember(true);
        }
      })
      .catch(() => console.log('No remembered user found on this device.'));
    return () => {
      alive = false;
    };
  }, []);

  async function signIn(e) {
    e.preventDefault();
    setError('');
    setBusy(true);
    try {
      const accounts = await invoke('get_all_accounts');
      const account = Array.isArray(accounts) ? accounts.find((a) => a && a.email === email) : undefined;
      if (!account) throw new Error('No account found with this email. Please go to Setup.');
      const ok = await invoke('verify_password', { email, password });
      if (!ok) throw new Error('Invalid password.');
      await invoke('set_remembered_email', { email: remember ? email : 'None' });
      localStorage.setItem(LOCAL.loggedIn, 'true');
      markSignedIn(email);
      navigate('/analysis');
    } catch (err) {
      console.error('Login error:', err);
      setError(err && typeof err.message === 'string' && err.message ? err.message : 'An unexpected error occurred.');
    } finally {
      setBusy(false);
    }
  }

  const disabled = busy || !email || !password;

  return (
    <div className="flex min-h-screen items-center justify-center bg-app-bg p-6 text-main-font">
      <form onSubmit={signIn} className="panel w-full max-w-md p-8 shadow-xl" aria-label="Sign in">
        <h1 className="text-center text-3xl font-black tracking-tight">
          {'OMBRIX '}
          <span className="text-secondary">ANALYSER</span>
        </h1>
        <p className="mt-1 text-center text-sm text-muted">Desktop Data Environment</p>

        <div className="mt-8 space-y-4">
          {/* A plain text field: the browser's own email check would stop a typed text from reaching the account lookup, and its
              value trimming would change what is compared; the email is compared exactly as typed. */}
          <IconField
            icon={Mail}
            type="text"
            inputMode="email"
            spellCheck={false}
            autoCapitalize="off"
            placeholder="Email Address"
            value={email}
            onChange={setEmail}
            autoComplete="username"
          />
          <IconField icon={Lock} type="password" placeholder="Password" value={password} onChange={setPassword} autoComplete="current-password" />
          <label className="flex cursor-pointer items-center gap-3 text-sm select-none">
            <span className="relative inline-flex items-center">
              <input type="checkbox" role="switch" className="peer sr-only" checked={remember} onChange={(e) => setRemember(e.target.checked)} aria-label="Remember Me" />
              <span className="h-5 w-9 rounded-full bg-panel-border transition-colors peer-checked:bg-secondary" />
              <span className="absolute left-0.5 h-4 w-4 rounded-full bg-white transition-transform peer-checked:translate-x-4" />
            </span>
            Remember Me
          </label>
        </div>

        <button
          type="submit"
          disabled={disabled}
          className="mt-6 flex w-full items-center justify-center gap-2 rounded-lg bg-secondary py-2.5 font-semibold text-white transition-opacity disabled:opacity-50"
        >
          {busy ? (
            <>
              <Loader2 className="h-4 w-4 animate-spin" /> Authenticating...
            </>
          ) : (
            'Login to System'
          )}
        </button>

        {error && (
          <div role="alert" className="mt-4 rounded-lg border border-red-300 bg-red-50 px-3 py-2 text-sm text-red-700">
            {error}
          </div>
        )}

        <button type="button" onClick={() => navigate('/setup')} className="mt-4 w-full text-center text-sm text-secondary hover:underline">
          New Account Activation
        </button>

        <div className="mt-6 text-center font-mono text-[10px] text-muted" data-testid="login-version">
          {'VER: '}
          {version}
        </div>
      </form>
    </div>
  );
}
