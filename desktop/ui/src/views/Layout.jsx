import { useEffect, useState } from 'react';
import { NavLink, Outlet, useLocation } from 'react-router';
import { Activity, ChevronLeft, ChevronRight, LayoutDashboard, Loader2, LogOut, Settings as SettingsIcon, X } from 'lucide-react';
import { clearSessionStorage } from '../platform/adapter.js';
import { LOCAL, markPageLeaving } from '../lib/storage.js';
import { applyTheme, currentThemeClass } from '../lib/theme.js';
import { useAppVersion, useUpdater } from '../lib/useUpdater.js';

export const NAV_ITEMS = [
  { label: 'Analysis Workspace', to: '/analysis', icon: LayoutDashboard },
  { label: 'Live Analysis', to: '/liveAnalysis', icon: Activity },
  { label: 'System Settings', to: '/settings', icon: SettingsIcon },
];

export const EXPANDED_WIDTH = 220;
export const COLLAPSED_WIDTH = 80;

/** Follows the theme class of the root element and theme changes of the other window. */
function useThemeClass() {
  const [theme, setTheme] = useState(currentThemeClass());
  useEffect(() => {
    const observer = new MutationObserver(() => setTheme(currentThemeClass()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
    const onStorage = (e) => {
      if (e.key === LOCAL.theme) {
        applyTheme(e.newValue === 'dark' ? 'dark' : 'light');
      }
    };
    window.addEventListener('storage', onStorage);
    return () => {
      observer.disconnect();
      window.removeEventListener('storage', onStorage);
    };
  }, []);
  return theme;
}

function UpdateBanner({ updater }) {
  const [dismissed, setDismissed] = useState(false);
  const shown = (updater.status === 'available' || updater.status === 'installing') && !dismissed;
  if (!shown) return null;
  const installing = updater.status === 'installing';
  return (
    <div className="print-hidden flex items-center justify-between gap-4 bg-secondary px-6 py-2 text-sm text-white" role="status" data-testid="update-banner">
      <span>
        {'Update '}
        <strong>{`v${updater.version ?? ''}`}</strong>
        {' is available'}
      </span>
      <div className="flex items-center gap-2">
        <button
          type="button"
          className="flex items-center gap-2 rounded-md bg-white/20 px-3 py-1 font-semibold hover:bg-white/30 disabled:opacity-60"
          onClick={updater.install}
          disabled={installing}
        >
          {installing ? (
            <>
              <Loader2 className="h-4 w-4 animate-spin" /> Installing...
            </>
          ) : (
            'Install & Restart'
          )}
        </button>
        <button type="button" title="Dismiss" aria-label="Dismiss" className="rounded p-1 hover:bg-white/20" onClick={() => setDismissed(true)}>
          <X className="h-4 w-4" />
        </button>
      </div>
    </div>
  );
}

function logOut() {
  markPageLeaving();
  localStorage.removeItem(LOCAL.loggedIn);
  clearSessionStorage();
  window.location.assign('/login');
}

export default function Layout() {
  const [collapsed, setCollapsed] = useState(false);
  const location = useLocation();
  const theme = useThemeClass();
  const version = useAppVersion();
  const updater = useUpdater();
  const { check } = updater;

  useEffect(() => {
    check();
  }, [check]);

  const width = collapsed ? COLLAPSED_WIDTH : EXPANDED_WIDTH;

  return (
    <div className="kv-shell flex h-screen w-full overflow-hidden bg-app-bg text-main-font">
      <aside
        className="kv-sidebar print-hidden relative flex shrink-0 flex-col border-r border-panel-border bg-primary/40"
        style={{ width, transition: 'width 0.5s ease' }}
        data-testid="sidebar"
        data-collapsed={collapsed ? 'true' : 'false'}
      >
        <button
          type="button"
          aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
          className="absolute top-8 -right-3 z-10 flex h-6 w-6 items-center justify-center rounded-full border border-panel-border bg-app-bg shadow"
          onClick={() => setCollapsed((c) => !c)}
        >
          {collapsed ? <ChevronRight className="h-4 w-4" /> : <ChevronLeft className="h-4 w-4" />}
        </button>

        <div className="flex items-center gap-3 px-4 py-6">
          <div className="relative flex h-11 w-11 shrink-0 items-center justify-center rounded-xl bg-white shadow-sm">
            <img src={theme === 'dark' ? '/logo-dark-blue.svg' : '/logo-light-blue.svg'} alt="Visualiser logo" className="h-8 w-8" />
            <span className="kv-pulse absolute -top-1 -right-1 h-3 w-3 rounded-full border-2 border-white bg-green-500" />
          </div>
          {!collapsed && (
            <div className="min-w-0">
              <div className="truncate text-lg font-bold">Visualiser</div>
              <div className="truncate font-mono text-[10px] text-muted" data-testid="sidebar-version">
                {version ? `V${version}-STABLE` : ''}
              </div>
            </div>
          )}
        </div>

        <div className="px-4 pb-2 text-[11px] font-semibold tracking-widest text-muted uppercase">{collapsed ? '•••' : 'Menu'}</div>
        <nav className="flex flex-1 flex-col gap-1 px-3">
          {NAV_ITEMS.map(({ label, to, icon: Icon }) => {
            const active = location.pathname === to;
            return (
              <NavLink
                key={to}
                to={to}
                title={collapsed ? label : undefined}
                aria-label={label}
                aria-current={active ? 'page' : undefined}
                className={`group relative flex items-center gap-3 rounded-lg px-3 py-2.5 text-sm font-medium transition-colors ${
                  active ? 'bg-secondary text-white' : 'hover:bg-secondary/15'
                } ${collapsed ? 'justify-center' : ''}`}
              >
                {active && <span className="absolute top-1.5 bottom-1.5 left-0 w-1 rounded-r bg-white" />}
                <Icon className="h-5 w-5 shrink-0" />
                {!collapsed && <span className="truncate">{label}</span>}
              </NavLink>
            );
          })}
        </nav>

        <div className="p-3">
          <button
            type="button"
            onClick={logOut}
            title={collapsed ? 'Log Out' : undefined}
            className={`flex w-full items-center gap-3 rounded-lg px-3 py-2.5 text-sm font-semibold text-warning hover:bg-warning/10 ${collapsed ? 'justify-center' : ''}`}
          >
            <LogOut className="h-5 w-5 shrink-0" />
            {!collapsed && <span>Log Out</span>}
          </button>
        </div>
      </aside>

      <main className="kv-main flex min-w-0 flex-1 flex-col overflow-hidden">
        <UpdateBanner updater={updater} />
        <div className="kv-scroll min-h-0 flex-1 overflow-auto">
          <Outlet />
        </div>
      </main>
    </div>
  );
}
