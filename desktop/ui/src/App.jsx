import { useEffect, useMemo, useState } from 'react';
import { BrowserRouter, Navigate, Route, Routes, useLocation } from 'react-router';
import { AuthContext, useAuth } from './lib/auth.jsx';
import { restoreSession } from './lib/session.js';
import { onTransportAccess, transportAccess } from './platform/adapter.js';
import Layout from './views/Layout.jsx';
import Login from './views/Login.jsx';
import Setup from './views/Setup.jsx';
import Analysis from './views/Analysis.jsx';
import LiveAnalysis from './views/LiveAnalysis.jsx';
import Settings from './views/Settings.jsx';
import Report from './views/Report.jsx';

export const ROUTES = {
  root: '/',
  login: '/login',
  setup: '/setup',
  report: '/report',
  analysis: '/analysis',
  liveAnalysis: '/liveAnalysis',
  settings: '/settings',
};

/** The views inside the layout need a signed-in user; others go to sign-in. */
function RequireSignIn({ children }) {
  const { signedIn } = useAuth();
  const location = useLocation();
  if (!signedIn) return <Navigate to={ROUTES.login} replace state={{ from: location.pathname }} />;
  return children;
}

export const ACCESS_TEXTS = {
  'missing-token': {
    title: 'This page needs the address the program printed',
    text:
      'It was opened without its access token, so it cannot reach the analyser. Open the address that ombrix_desktop_data_analyser ' +
      'printed when it started, or the one it printed for this window; it ends in ?token= followed by the token.',
  },
  refused: {
    title: 'The analyser did not accept this page',
    text:
      'Its access token is not the one of the running program; the token changes every time the program starts. ' +
      'Open the address the program printed this time; it ends in ?token= followed by the token.',
  },
};

/** Shown instead of the views when the page cannot reach the program. */
export function AccessMessage({ problem }) {
  const t = ACCESS_TEXTS[problem] ?? ACCESS_TEXTS['missing-token'];
  return (
    <div className="flex min-h-screen items-center justify-center bg-app-bg p-6 text-main-font">
      <div className="panel max-w-lg p-8" role="alert" data-testid="access-message">
        <h1 className="mb-2 text-xl font-bold">{t.title}</h1>
        <p className="text-sm">{t.text}</p>
      </div>
    </div>
  );
}

export function AppRoutes({ rootState }) {
  return (
    <Routes>
      <Route path={ROUTES.root} element={<Navigate to={rootState === 'authenticated' ? ROUTES.analysis : ROUTES.login} replace />} />
      <Route path={ROUTES.login} element={<Login />} />
      <Route path={ROUTES.setup} element={<Setup />} />
      <Route path={ROUTES.report} element={<Report />} />
      <Route
        element={
          <RequireSignIn>
            <Layout />
          </RequireSignIn>
        }
      >
        <Route path={ROUTES.analysis} element={<Analysis />} />
        <Route path={ROUTES.liveAnalysis} element={<LiveAnalysis />} />
        <Route path={ROUTES.settings} element={<Settings />} />
      </Route>
      <Route path="*" element={<Navigate to={ROUTES.root} replace />} />
    </Routes>
  );
}

export default function App() {
  const [access, setAccess] = useState(() => transportAccess());
  const [rootState, setRootState] = useState('loading');
  const [signedInHere, setSignedInHere] = useState(false);
  const [signedInEmail, setSignedInEmail] = useState(null);

  useEffect(() => onTransportAccess(setAccess), []);

  useEffect(() => {
    if (transportAccess()) return undefined;
    let alive = true;
    restoreSession().then((s) => alive && setRootState(s));
    return () => {
      alive = false;
    };
  }, []);

  const auth = useMemo(
    () => ({
      signedIn: rootState === 'authenticated' || signedInHere,
      email: signedInEmail,
      markSignedIn: (email = null) => {
        setSignedInEmail(typeof email === 'string' && email ? email : null);
        setSignedInHere(true);
      },
    }),
    [rootState, signedInHere, signedInEmail],
  );

  if (access) return <AccessMessage problem={access} />;

  if (rootState === 'loading') {
    return (
      <div className="flex h-screen items-center justify-center font-mono text-sm tracking-widest text-secondary" data-testid="restoring">
        RESTORING_SESSION...
      </div>
    );
  }

  return (
    <AuthContext.Provider value={auth}>
      <BrowserRouter>
        <AppRoutes rootState={rootState} />
      </BrowserRouter>
    </AuthContext.Provider>
  );
}
