// A stand-in for the platform adapter (src/platform/adapter.js) in the view
// tests, over a test's `backend` object: the main window, no events, version
// 1.0.1, the update in backend.update (whose installation fails its signature
// check), the transport's access problem in backend.access (a change is
// announced through backend.onAccess), and every command recorded in backend.calls, rejected with
// backend.fail[cmd] when set, else answered by commands[cmd](args) (null when
// there is none). `overrides` replace members.
import { vi } from 'vitest';

export function adapterDouble(backend, commands = {}, overrides = {}) {
  return {
    initTransport: () => {},
    windowLabel: () => 'main',
    clearSessionStorage: () => sessionStorage.clear(),
    fileUrl: (p) => `/asset?path=${encodeURIComponent(p)}`,
    withQuery: (u, k, v) => `${u}&${k}=${v}`,
    listen: async () => () => {},
    version: async () => '1.0.1',
    checkUpdate: async () => backend.update,
    installUpdate: async () => {
      throw 'Update signature could not be verified';
    },
    relaunch: async () => null,
    transportAccess: () => backend.access ?? null,
    onTransportAccess: (cb) => {
      backend.onAccess = cb;
      return () => {
        backend.onAccess = null;
      };
    },
    invoke: vi.fn(async (cmd, args) => {
      backend.calls.push([cmd, args]);
      if (backend.fail[cmd]) throw backend.fail[cmd];
      return Object.hasOwn(commands, cmd) ? commands[cmd](args) : null;
    }),
    ...overrides,
  };
}
