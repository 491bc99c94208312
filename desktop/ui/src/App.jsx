import { useEffect, useMemo, useState } from 'react';
import { BrowserRouter, Navigate, Route, Routes, useLocation } from 'react-router';
import { AuthContext, useAuth } from './lib/auth.jsx';
import { restoreSession } from './lib/session.js';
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
  const [rootState, setRootState] = useState('loading');
  const [signedInHere, setSignedInHere] = useState(false);
  const [signedInEmail, setSignedInEmail] = useState(null);

  useEffect(() => {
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
