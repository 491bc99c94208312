import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';

const backend = {
  remembered: 'None',
  passwords: {},
  calls: [],
  fail: {},
  update: null,
  checkGate: null,
};

vi.mock('../../src/platform/adapter.js', async () => {
  const { adapterDouble } = await import('./adapter-double.js');
  return adapterDouble(
    backend,
    {
      get_remembered_email: () => backend.remembered,
      get_all_accounts: () => Object.keys(backend.passwords).map((email) => ({ email })),
      verify_password: (args) => backend.passwords[args.email] === args.password,
      set_remembered_email: (args) => {
        backend.remembered = args.email;
        return null;
      },
      update_password: (args) => {
        if (!(args.email in backend.passwords)) throw 'Account not found.';
        if (backend.passwords[args.email] !== args.oldPass) throw 'Current password incorrect.';
        backend.passwords[args.email] = args.newPass;
        return null;
      },
    },
    {
      checkUpdate: async () => {
        if (backend.checkGate) await backend.checkGate;
        return backend.update;
      },
    },
  );
});

const { default: App } = await import('../../src/App.jsx');
const { RESET_CONFIRM } = await import('../../src/views/Settings.jsx');
const { blockedText, deviceLabel } = await import('../../src/lib/devices.js');

function setMedia({ getUserMedia, devices = [], permissions = {} } = {}) {
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: {
      getUserMedia: getUserMedia ?? (async () => ({ getTracks: () => [] })),
      enumerateDevices: async () => devices,
    },
  });
  Object.defineProperty(navigator, 'permissions', {
    configurable: true,
    value: { query: async ({ name }) => ({ state: permissions[name] ?? 'granted' }) },
  });
}

function denied() {
  return async () => {
    throw Object.assign(new Error('denied'), { name: 'NotAllowedError' });
  };
}

async function openSettings({ remembered = 'a@b.c' } = {}) {
  backend.remembered = remembered;
  window.history.replaceState(null, '', '/settings');
  localStorage.setItem('ombrix_is_logged_in', 'true');
  render(<App />);
  await screen.findByTestId('settings-view');
}

beforeEach(() => {
  Object.assign(backend, { remembered: 'None', passwords: { 'a@b.c': 'old' }, calls: [], fail: {}, update: null, checkGate: null });
  setMedia();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

describe('settings view', () => {
  it('shows the remembered email and changes the password', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    await openSettings();
    await waitFor(() => expect(screen.getByTestId('account-email').textContent).toBe('a@b.c'));
    fireEvent.click(screen.getByText('Change Password'));
    const dialog = screen.getByRole('dialog');
    const [current, next] = within(dialog).getAllByPlaceholderText('••••••••');
    const submit = within(dialog).getByText('Verify & Update').closest('button');
    expect(submit.disabled).toBe(true);

    fireEvent.change(current, { target: { value: 'wrong' } });
    fireEvent.change(next, { target: { value: 'new' } });
    fireEvent.click(submit);
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Current password incorrect.'));
    expect(screen.getByRole('dialog')).toBeTruthy();

    fireEvent.change(current, { target: { value: 'old' } });
    fireEvent.click(submit);
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Password updated successfully!'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(backend.passwords['a@b.c']).toBe('new');
    expect(backend.calls).toContainEqual(['update_password', { email: 'a@b.c', oldPass: 'old', newPass: 'new' }]);
  });

  it('after signing in without "Remember Me" the password change uses the signed-in email', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    window.history.replaceState(null, '', '/login');
    render(<App />);
    fireEvent.change(await screen.findByPlaceholderText('Email Address'), { target: { value: 'a@b.c' } });
    fireEvent.change(screen.getByPlaceholderText('Password'), { target: { value: 'old' } });
    fireEvent.click(screen.getByText('Login to System'));
    await screen.findByTestId('analysis-workspace');
    expect(backend.remembered).toBe('None');
    fireEvent.click(screen.getByText('System Settings'));
    await screen.findByTestId('settings-view');
    await waitFor(() => expect(screen.getByTestId('account-email').textContent).toBe('a@b.c'));
    fireEvent.click(screen.getByText('Change Password'));
    const [current, next] = within(screen.getByRole('dialog')).getAllByPlaceholderText('••••••••');
    fireEvent.change(current, { target: { value: 'old' } });
    fireEvent.change(next, { target: { value: 'newer' } });
    fireEvent.click(screen.getByText('Verify & Update'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Password updated successfully!'));
    expect(backend.passwords['a@b.c']).toBe('newer');
  });

  it('without any known email shows "Loading..." and the backend answers "Account not found."', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    // Restored sessions need a remembered email; render the view directly.
    const { default: Settings } = await import('../../src/views/Settings.jsx');
    render(<Settings />);
    await waitFor(() => expect(backend.calls.some(([c]) => c === 'get_remembered_email')).toBe(true));
    expect(screen.getByTestId('account-email').textContent).toBe('Loading...');
    fireEvent.click(screen.getByText('Change Password'));
    const [current, next] = within(screen.getByRole('dialog')).getAllByPlaceholderText('••••••••');
    fireEvent.change(current, { target: { value: 'a' } });
    fireEvent.change(next, { target: { value: 'b' } });
    fireEvent.click(screen.getByText('Verify & Update'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Account not found.'));
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('theme and processing mode are stored and shown selected', async () => {
    localStorage.setItem('processing_fps_mode', 'fast');
    await openSettings();
    expect(screen.getByTestId('fps-original').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByTestId('fps-base15'));
    expect(localStorage.getItem('processing_fps_mode')).toBe('base15');
    expect(screen.getByTestId('fps-base15').getAttribute('aria-pressed')).toBe('true');

    fireEvent.click(screen.getByText('Dark Mode'));
    expect(localStorage.getItem('theme')).toBe('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(document.documentElement.classList.contains('light')).toBe(false);
    fireEvent.click(screen.getByText('Light Mode'));
    expect(localStorage.getItem('theme')).toBe('light');
    expect(document.documentElement.className).toContain('light');
  });

  it('device check: first devices are chosen, unlabeled devices get their id prefix', async () => {
    setMedia({
      devices: [
        { kind: 'videoinput', deviceId: 'cam123456', label: '' },
        { kind: 'videoinput', deviceId: 'cam2', label: 'USB Camera' },
        { kind: 'audioinput', deviceId: 'mic1', label: 'Headset' },
      ],
    });
    await openSettings();
    await waitFor(() => expect(localStorage.getItem('preferred_camera')).toBe('cam123456'));
    expect(localStorage.getItem('preferred_mic')).toBe('mic1');
    expect(screen.getByText('Camera cam12...')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Active Camera Source'), { target: { value: 'cam2' } });
    expect(localStorage.getItem('preferred_camera')).toBe('cam2');
  });

  it('with no cameras the list holds only "No cameras found" and nothing is stored', async () => {
    setMedia({ devices: [{ kind: 'audioinput', deviceId: 'mic1', label: 'Headset' }] });
    await openSettings();
    await waitFor(() => expect(localStorage.getItem('preferred_mic')).toBe('mic1'));
    const list = screen.getByLabelText('Active Camera Source');
    expect([...list.options].map((o) => o.textContent)).toEqual(['No cameras found']);
    expect(localStorage.getItem('preferred_camera')).toBeNull();
  });

  it('only the microphone blocked: its text and only "Mic Settings"', async () => {
    setMedia({ getUserMedia: denied(), permissions: { camera: 'granted', microphone: 'denied' } });
    await openSettings();
    const panel = await screen.findByTestId('blocked-panel');
    expect(within(panel).getByText(blockedText(false, true))).toBeTruthy();
    expect(within(panel).queryByText('Camera Settings')).toBeNull();
    fireEvent.click(within(panel).getByText('Mic Settings'));
    await waitFor(() => expect(backend.calls).toContainEqual(['open_privacy_settings', { settingType: 'microphone' }]));
  });

  it('a failed permission query counts as blocked; other errors block nothing', async () => {
    setMedia({ getUserMedia: denied() });
    Object.defineProperty(navigator, 'permissions', { configurable: true, value: { query: async () => Promise.reject(new Error('no')) } });
    await openSettings();
    const panel = await screen.findByTestId('blocked-panel');
    expect(within(panel).getByText(blockedText(true, true))).toBeTruthy();
    expect(within(panel).getByText('Camera Settings')).toBeTruthy();
  });

  it('a device error other than a denial shows the choosers', async () => {
    setMedia({
      getUserMedia: async () => {
        throw Object.assign(new Error('none'), { name: 'NotFoundError' });
      },
    });
    await openSettings();
    await waitFor(() => expect(screen.getByText('Re-Request Permissions')).toBeTruthy());
    expect(screen.queryByTestId('blocked-panel')).toBeNull();
    expect(screen.getByLabelText('Active Camera Source')).toBeTruthy();
  });

  it('update check: disabled while checking, then the status line', async () => {
    let release;
    backend.checkGate = new Promise((r) => (release = r));
    backend.update = { version: '2.0.0', rid: 1 };
    await openSettings();
    await waitFor(() => expect(screen.getByTestId('settings-version').textContent).toBe('Version 1.0.1'));
    // Only the layout's own check ran at start; this view's button starts idle.
    const button = screen.getByText('Check for Updates').closest('button');
    fireEvent.click(button);
    await waitFor(() => expect(screen.getByText('Checking...').closest('button').disabled).toBe(true));
    await act(async () => release());
    await waitFor(() => expect(screen.getByTestId('update-status').textContent).toBe(' Update 2.0.0 available'));
    fireEvent.click(screen.getByText('Install & Restart', { selector: '[data-testid=software-section] button' }));
    await waitFor(() => expect(screen.getByTestId('update-status').textContent).toBe('Update signature could not be verified'));
  });

  it('factory reset: declined does nothing; a failure alerts and keeps storage', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const confirm = vi.spyOn(window, 'confirm').mockImplementation(() => false);
    await openSettings();
    localStorage.setItem('theme', 'dark');
    fireEvent.click(screen.getByText('Perform Reset'));
    expect(confirm).toHaveBeenCalledWith(RESET_CONFIRM);
    expect(backend.calls.some(([c]) => c === 'factory_reset_backend')).toBe(false);

    confirm.mockImplementation(() => true);
    backend.fail.factory_reset_backend = 'disk full';
    fireEvent.click(screen.getByText('Perform Reset'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('An error occurred during reset. Some data may still persist.'));
    expect(localStorage.getItem('theme')).toBe('dark');
  });

  it.each([
    [true, true, 'Your operating system is blocking the app from accessing your camera and microphone.'],
    [true, false, 'Your operating system is blocking the app from accessing your camera. Microphone access is fine.'],
    [false, false, null],
  ])('blocked text for camera %s, microphone %s', (cam, mic, text) => {
    expect(blockedText(cam, mic)).toBe(text);
  });

  it('device labels', () => {
    expect(deviceLabel({ deviceId: 'abcdefgh', label: '' }, 'Microphone')).toBe('Microphone abcde...');
    expect(deviceLabel({ deviceId: 'x', label: 'Built-in' }, 'Camera')).toBe('Built-in');
  });
});
