import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';

const backend = {
  remembered: 'None',
  accounts: [],
  passwords: {},
  update: null,
  calls: [],
  fail: {},
};

vi.mock('../../src/platform/adapter.js', async () => {
  const { adapterDouble } = await import('./adapter-double.js');
  return adapterDouble(backend, {
    get_remembered_email: () => backend.remembered,
    get_all_accounts: () => backend.accounts.map((email) => ({ email })),
    verify_password: (args) => backend.passwords[args.email] === args.password,
    set_remembered_email: (args) => {
      backend.remembered = args.email;
      return null;
    },
    save_account_info: (args) => {
      if (backend.accounts.includes(args.config.email)) throw 'An account with this email already exists.';
      backend.accounts.push(args.config.email);
      backend.passwords[args.config.email] = args.config.password;
      return null;
    },
  });
});

const { default: App } = await import('../../src/App.jsx');

function start(path, { loggedIn = false } = {}) {
  window.history.replaceState(null, '', path);
  if (loggedIn) localStorage.setItem('ombrix_is_logged_in', 'true');
  return render(<App />);
}

beforeEach(() => {
  Object.assign(backend, { remembered: 'None', accounts: [], passwords: {}, update: null, calls: [], fail: {}, access: null, onAccess: null });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

describe('access to the program', () => {
  it('a page opened without the access token says which address to open and calls nothing', async () => {
    backend.access = 'missing-token';
    start('/report');
    const message = await screen.findByTestId('access-message');
    expect(message.textContent).toContain('?token=');
    expect(backend.calls).toEqual([]);
  });

  it('a token the program refuses replaces the views with the message', async () => {
    start('/login');
    await screen.findByText('Login to System');
    act(() => backend.onAccess('refused'));
    expect((await screen.findByTestId('access-message')).textContent).toContain('the token changes every time the program starts');
  });
});

describe('session restoration', () => {
  it('shows the restoring text until the check ends', async () => {
    start('/');
    expect(screen.getByText('RESTORING_SESSION...')).toBeTruthy();
    await screen.findByText('Login to System');
  });

  it.each([
    ['the flag with a remembered "None"', { remembered: 'None', accounts: ['a@b.c'] }],
    ['the flag with a remembered email whose account is gone', { remembered: 'gone@b.c', accounts: ['a@b.c'] }],
    ['a failing backend', { fail: { get_remembered_email: 'boom' } }],
  ])('%s leads to /login', async (_, state) => {
    Object.assign(backend, state);
    start('/', { loggedIn: true });
    await screen.findByText('Login to System');
    expect(window.location.pathname).toBe('/login');
  });

  it('a remembered account with the flag set goes to the workspace', async () => {
    Object.assign(backend, { remembered: 'a@b.c', accounts: ['a@b.c'] });
    start('/', { loggedIn: true });
    await screen.findByText('Single File');
    expect(window.location.pathname).toBe('/analysis');
  });

  it('a remembered account without the flag does not', async () => {
    Object.assign(backend, { remembered: 'a@b.c', accounts: ['a@b.c'] });
    start('/');
    await screen.findByText('Login to System');
  });

  it.each(['/analysis', '/liveAnalysis', '/settings'])('%s needs a signed-in user', async (path) => {
    start(path, { loggedIn: true });
    await screen.findByText('Login to System');
    expect(window.location.pathname).toBe('/login');
  });

  it('the report route opens without the layout', async () => {
    start('/report');
    await screen.findByText('Session Report');
    expect(screen.queryByText('Log Out')).toBeNull();
  });
});

async function signIn(email, password) {
  fireEvent.change(screen.getByPlaceholderText('Email Address'), { target: { value: email } });
  fireEvent.change(screen.getByPlaceholderText('Password'), { target: { value: password } });
  fireEvent.click(screen.getByText('Login to System'));
}

describe('sign-in', () => {
  it.each([
    ['no account', { accounts: [] }, 'x@b.c', 'pw', 'No account found with this email. Please go to Setup.'],
    ['an email differing in case', { accounts: ['a@b.c'], passwords: { 'a@b.c': 'pw' } }, 'A@b.c', 'pw', 'No account found with this email. Please go to Setup.'],
    ['a wrong password', { accounts: ['a@b.c'], passwords: { 'a@b.c': 'pw' } }, 'a@b.c', 'nope', 'Invalid password.'],
    ['a backend error text', { accounts: ['a@b.c'], fail: { verify_password: 'disk on fire' } }, 'a@b.c', 'pw', 'An unexpected error occurred.'],
    // The email is plain text compared exactly: no browser check stops "bob", no trimming hides a blank.
    ['an email that is not an address', { accounts: ['a@b.c'], passwords: { 'a@b.c': 'pw' } }, 'bob', 'pw', 'No account found with this email. Please go to Setup.'],
    ['an email with a leading blank', { accounts: ['a@b.c'], passwords: { 'a@b.c': 'pw' } }, ' a@b.c', 'pw', 'No account found with this email. Please go to Setup.'],
  ])('%s shows its error', async (_, state, email, password, message) => {
    Object.assign(backend, state);
    start('/login');
    await screen.findByText('Login to System');
    await signIn(email, password);
    expect((await screen.findByRole('alert')).textContent).toBe(message);
    expect(localStorage.getItem('ombrix_is_logged_in')).toBeNull();
  });

  it('the email fields are plain text fields', async () => {
    start('/login');
    expect((await screen.findByPlaceholderText('Email Address')).type).toBe('text');
    fireEvent.click(screen.getByText('New Account Activation'));
    expect((await screen.findByPlaceholderText('analyst@example.com')).type).toBe('text');
  });

  it('is disabled while a field is empty', async () => {
    start('/login');
    const button = await screen.findByText('Login to System');
    expect(button.closest('button').disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('Email Address'), { target: { value: 'a@b.c' } });
    expect(button.closest('button').disabled).toBe(true);
    await waitFor(() => expect(screen.getByTestId('login-version').textContent).toBe('VER: 1.0.1'));
  });

  it('signs in, remembers "None" without Remember Me and opens the workspace', async () => {
    Object.assign(backend, { accounts: ['a@b.c'], passwords: { 'a@b.c': 'pw' }, remembered: 'a@b.c' });
    start('/login');
    await waitFor(() => expect(screen.getByPlaceholderText('Email Address').value).toBe('a@b.c'));
    expect(screen.getByLabelText('Remember Me').checked).toBe(true);
    fireEvent.click(screen.getByLabelText('Remember Me'));
    fireEvent.change(screen.getByPlaceholderText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByText('Login to System'));
    await screen.findByText('Single File');
    expect(window.location.pathname).toBe('/analysis');
    expect(backend.remembered).toBe('None');
    expect(localStorage.getItem('ombrix_is_logged_in')).toBe('true');
  });
});

describe('account setup', () => {
  it('a duplicate email alerts the backend message and keeps the form', async () => {
    backend.accounts = ['a@b.c'];
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    start('/setup');
    await screen.findByText('Encrypt & Save Profile');
    fireEvent.change(screen.getByPlaceholderText('analyst@example.com'), { target: { value: 'a@b.c' } });
    fireEvent.change(screen.getByPlaceholderText('••••••••'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByText('Encrypt & Save Profile'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('An account with this email already exists.'));
    expect(screen.getByPlaceholderText('analyst@example.com').value).toBe('a@b.c');
  });

  it('saves the account, remembers it and completes', async () => {
    start('/setup');
    await screen.findByText('Encrypt & Save Profile');
    fireEvent.change(screen.getByPlaceholderText('analyst@example.com'), { target: { value: 'new@b.c' } });
    fireEvent.change(screen.getByPlaceholderText('••••••••'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByText('Encrypt & Save Profile'));
    expect(await screen.findByText('Building Secure Vault...')).toBeTruthy();
    await screen.findByText('Setup Complete', {}, { timeout: 4000 });
    expect(backend.calls.find(([c]) => c === 'save_account_info')[1]).toEqual({ config: { email: 'new@b.c', password: 'pw' }, allowOverwrite: false });
    expect(backend.remembered).toBe('new@b.c');
    fireEvent.click(screen.getByText('Go to Login'));
    await waitFor(() => expect(screen.getByPlaceholderText('Email Address').value).toBe('new@b.c'));
  });
});

describe('layout', () => {
  async function signedIn(path = '/analysis') {
    Object.assign(backend, { remembered: 'a@b.c', accounts: ['a@b.c'] });
    start(path, { loggedIn: true });
    await screen.findByText('Log Out');
  }

  it('shows the version and highlights the current entry, also when collapsed', async () => {
    await signedIn('/settings');
    await screen.findByText('V1.0.1-STABLE');
    const current = () => document.querySelector('a[aria-current="page"]');
    expect(current().getAttribute('href')).toBe('/settings');
    fireEvent.click(screen.getByLabelText('Collapse sidebar'));
    expect(screen.getByTestId('sidebar').dataset.collapsed).toBe('true');
    expect(screen.getByTestId('sidebar').style.width).toBe('80px');
    expect(current().getAttribute('href')).toBe('/settings');
    expect(current().getAttribute('title')).toBe('System Settings');
    expect(screen.getByText('•••')).toBeTruthy();
    expect(screen.getByTestId('settings-view')).toBeTruthy();
  });

  it('offers an available update until dismissed', async () => {
    backend.update = { rid: 1, version: '2.0.0' };
    await signedIn();
    const banner = await screen.findByTestId('update-banner');
    expect(banner.textContent).toContain('Update v2.0.0 is available');
    fireEvent.click(screen.getByTitle('Dismiss'));
    expect(screen.queryByTestId('update-banner')).toBeNull();
    fireEvent.click(screen.getByText('Live Analysis'));
    await screen.findByTestId('live-analysis-view');
    expect(screen.queryByTestId('update-banner')).toBeNull();
  });

  it('a failed install hides the banner', async () => {
    backend.update = { rid: 1, version: '2.0.0' };
    await signedIn();
    await screen.findByTestId('update-banner');
    await act(async () => fireEvent.click(screen.getByText('Install & Restart')));
    await waitFor(() => expect(screen.queryByTestId('update-banner')).toBeNull());
  });

  it('follows a theme chosen in the other window', async () => {
    await signedIn();
    const logo = () => screen.getByAltText('Visualiser logo').getAttribute('src');
    expect(logo()).toBe('/logo-light-blue.svg');
    // the layout's listeners attach right after it is first shown; repeat the event until seen
    for (let i = 0; i < 40 && logo() !== '/logo-dark-blue.svg'; i++) {
      await act(async () => {
        window.dispatchEvent(new StorageEvent('storage', { key: 'theme', newValue: 'dark' }));
        await new Promise((r) => setTimeout(r, 25));
      });
    }
    expect(logo()).toBe('/logo-dark-blue.svg');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    document.documentElement.classList.remove('dark');
  });
});
