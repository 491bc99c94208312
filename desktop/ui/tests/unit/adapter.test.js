import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  checkUpdate,
  clearSessionStorage,
  fileUrl,
  initTransport,
  installUpdate,
  invoke,
  listen,
  relaunch,
  resetTransportForTests,
  onTransportAccess,
  transportAccess,
  version,
  windowLabel,
  withQuery,
} from '../../src/platform/adapter.js';

function answer(body, status = 200) {
  return Promise.resolve(new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } }));
}

class FakeEventSource {
  static last = null;
  constructor(url) {
    this.url = url;
    this.handlers = {};
    FakeEventSource.last = this;
  }
  addEventListener(name, cb) {
    (this.handlers[name] ??= []).push(cb);
  }
  emit(name, data) {
    for (const cb of this.handlers[name] ?? []) cb({ data });
  }
  close() {}
}

beforeEach(() => {
  resetTransportForTests();
  delete window.__KV_HOST__;
  window.history.replaceState(null, '', '/?token=secret123&x=1');
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__KV_HOST__;
});

describe('loopback HTTP transport', () => {
  it('keeps the token from the address and removes it from the visible address', () => {
    initTransport();
    expect(window.location.search).toBe('?x=1');
    expect(sessionStorage.getItem('kv_transport_token')).toBe('secret123');
    expect(windowLabel()).toBe('main');
  });

  it('the report window takes its label from the address', () => {
    window.history.replaceState(null, '', '/report?token=t&label=report');
    initTransport();
    expect(windowLabel()).toBe('report');
    expect(window.location.pathname + window.location.search).toBe('/report');
  });

  it('posts commands with the bearer token and answers their value', async () => {
    const fetch = vi.fn(() => answer({ ok: true, value: [{ email: 'a@b.c' }] }));
    vi.stubGlobal('fetch', fetch);
    await expect(invoke('get_all_accounts')).resolves.toEqual([{ email: 'a@b.c' }]);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe('/invoke/get_all_accounts');
    expect(init.method).toBe('POST');
    expect(init.headers.Authorization).toBe('Bearer secret123');
    expect(JSON.parse(init.body)).toEqual({});
  });

  it('rejects with the backend error text', async () => {
    vi.stubGlobal('fetch', () => answer({ ok: false, error: 'Invalid password.' }));
    await expect(invoke('verify_password', { email: 'a', password: 'b' })).rejects.toBe('Invalid password.');
  });

  it('rejects with a text when the transport itself fails', async () => {
    vi.stubGlobal('fetch', () => answer({}, 401));
    await expect(invoke('x')).rejects.toMatch(/401/);
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Failed to fetch')));
    await expect(invoke('x')).rejects.toBe('Backend unreachable: Failed to fetch');
  });

  it('knows when the page cannot reach the program: no token in the address, or a token the program refuses', async () => {
    window.history.replaceState(null, '', '/report');
    initTransport();
    expect(transportAccess()).toBe('missing-token');

    resetTransportForTests();
    window.history.replaceState(null, '', '/?token=stale');
    expect(transportAccess()).toBeNull();
    const seen = [];
    const off = onTransportAccess((p) => seen.push(p));
    vi.stubGlobal('fetch', () => answer({ ok: false, error: 'Unauthorized' }, 401));
    await expect(invoke('get_remembered_email')).rejects.toBe('Unauthorized');
    expect(transportAccess()).toBe('refused');
    expect(seen).toEqual(['refused']);
    off();
  });

  it('null and missing values answer null', async () => {
    vi.stubGlobal('fetch', () => answer({ ok: true }));
    await expect(invoke('set_remembered_email', { email: 'None' })).resolves.toBeNull();
  });

  it('shell services go through their commands', async () => {
    const fetch = vi.fn(() => answer({ ok: true, value: null }));
    vi.stubGlobal('fetch', fetch);
    await version();
    await expect(checkUpdate()).resolves.toBeNull();
    await installUpdate({ rid: 4, version: '2.0.0' });
    await relaunch();
    expect(fetch.mock.calls.map(([u]) => u)).toEqual([
      '/invoke/plugin:app|version',
      '/invoke/plugin:updater|check',
      '/invoke/plugin:updater|install',
      '/invoke/plugin:process|relaunch',
    ]);
    expect(JSON.parse(fetch.mock.calls[2][1].body)).toEqual({ rid: 4, version: '2.0.0' });
  });

  it('local files load through the asset route with the token', () => {
    const url = fileUrl('/home/a b/clip.mp4');
    expect(url).toBe('/asset?path=%2Fhome%2Fa%20b%2Fclip.mp4&token=secret123');
    expect(withQuery(url, 't', 5)).toBe(`${url}&t=5`);
    expect(withQuery('asset://x.jpg', 't', 5)).toBe('asset://x.jpg?t=5');
  });

  it('events arrive from the event stream until the listener is removed', async () => {
    vi.stubGlobal('EventSource', FakeEventSource);
    const seen = [];
    const off = await listen('session-refresh', (e) => seen.push(e));
    expect(FakeEventSource.last.url).toBe('/events?label=main&token=secret123');
    FakeEventSource.last.emit('session-refresh', '');
    FakeEventSource.last.emit('session-refresh', '{"a":1}');
    off();
    FakeEventSource.last.emit('session-refresh', 'null');
    expect(seen).toEqual([
      { event: 'session-refresh', payload: null },
      { event: 'session-refresh', payload: { a: 1 } },
    ]);
  });

  it('clearing session storage keeps the token', () => {
    initTransport();
    sessionStorage.setItem('ombrix_stats', '{}');
    clearSessionStorage();
    expect(sessionStorage.getItem('ombrix_stats')).toBeNull();
    expect(sessionStorage.getItem('kv_transport_token')).toBe('secret123');
  });

  it('after a reload without the token in the address the kept token is used', async () => {
    initTransport();
    resetTransportForTests();
    window.history.replaceState(null, '', '/login');
    const fetch = vi.fn(() => answer({ ok: true, value: 'None' }));
    vi.stubGlobal('fetch', fetch);
    await invoke('get_remembered_email');
    expect(fetch.mock.calls[0][1].headers.Authorization).toBe('Bearer secret123');
  });
});

describe('native window transport', () => {
  it('uses the injected host for commands, events, files and the label', async () => {
    const off = vi.fn();
    window.__KV_HOST__ = {
      label: 'report',
      invoke: vi.fn(async (cmd) => {
        if (cmd === 'bad') throw 'No active session found';
        return cmd === 'get_session_duration' ? undefined : 'ok';
      }),
      listen: vi.fn((name, cb) => {
        cb({ event: name, payload: 7 });
        cb(undefined);
        return off;
      }),
      fileUrl: (p) => `kv-asset://localhost/${encodeURIComponent(p)}`,
    };
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    expect(windowLabel()).toBe('report');
    await expect(invoke('get_session_path', {})).resolves.toBe('ok');
    await expect(invoke('get_session_duration')).resolves.toBeNull();
    await expect(invoke('bad')).rejects.toBe('No active session found');
    expect(window.__KV_HOST__.invoke).toHaveBeenCalledWith('get_session_path', {});
    const seen = [];
    const unlisten = await listen('session-refresh', (e) => seen.push(e));
    expect(seen).toEqual([
      { event: 'session-refresh', payload: 7 },
      { event: 'session-refresh', payload: null },
    ]);
    unlisten();
    expect(off).toHaveBeenCalled();
    expect(fileUrl('/a b.jpg')).toBe('kv-asset://localhost/%2Fa%20b.jpg');
    expect(fetch).not.toHaveBeenCalled();
  });
});
