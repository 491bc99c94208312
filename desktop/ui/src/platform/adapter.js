// The one way the front-end talks to the desktop backend.
//
// Two transports:
//  - the native window injects `window.__KV_HOST__` (invoke, listen, fileUrl,
//    label) and everything goes through it;
//  - otherwise the page was opened from the backend's loopback HTTP server at
//    http://127.0.0.1:PORT/?token=TOKEN (report window: /report?token=..&label=report).
//    Commands are POST /invoke/<command> with a bearer token, events arrive as
//    server-sent events on /events, local media are served by /asset.
//
// Command failures reject with the backend's error text (a string), exactly as
// the views expect.

const TOKEN_KEY = 'kv_transport_token';
const LABEL_KEY = 'kv_transport_label';

const state = {
  token: null,
  label: 'main',
  initialised: false,
  events: null, // EventSource of the HTTP transport
  listeners: new Map(), // event name -> Set of callbacks
  access: null, // null, 'missing-token' or 'refused'
  accessListeners: new Set(),
};

function host() {
  return typeof window !== 'undefined' && window.__KV_HOST__ ? window.__KV_HOST__ : null;
}

function safeSession() {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

/**
 * Takes the token (and window label) from the page address, keeps them for the
 * life of the document and removes the token from the visible address.
 */
export function initTransport() {
  if (state.initialised || typeof window === 'undefined') return;
  state.initialised = true;
  const h = host();
  if (h) {
    state.label = h.label || 'main';
    return;
  }
  const ss = safeSession();
  const url = new URL(window.location.href);
  const token = url.searchParams.get('token');
  const label = url.searchParams.get('label');
  state.token = token || (ss && ss.getItem(TOKEN_KEY)) || null;
  state.label = label || (ss && ss.getItem(LABEL_KEY)) || (url.pathname === '/report' ? 'report' : 'main');
  if (!state.token) state.access = 'missing-token';
  persistTransport();
  if (token !== null || label !== null) {
    url.searchParams.delete('token');
    url.searchParams.delete('label');
    const search = url.searchParams.toString();
    window.history.replaceState(window.history.state, '', url.pathname + (search ? `?${search}` : '') + url.hash);
  }
}

function setAccess(problem) {
  if (state.access === problem) return;
  state.access = problem;
  for (const cb of [...state.accessListeners]) {
    try {
      cb(problem);
    } catch (e) {
      console.error('Access listener failed:', e);
    }
  }
}

/**
 * Why this page cannot reach the program, or null: 'missing-token' when it
 * was opened over loopback HTTP without the token of the address the program
 * printed, 'refused' when the program turned its token down (it changes with
 * every start of the program).
 */
export function transportAccess() {
  initTransport();
  return state.access;
}

/** Calls back with the new value of transportAccess() when it changes; answers the unsubscribe function. */
export function onTransportAccess(callback) {
  state.accessListeners.add(callback);
  return () => state.accessListeners.delete(callback);
}

function persistTransport() {
  const ss = safeSession();
  if (!ss) return;
  if (state.token) ss.setItem(TOKEN_KEY, state.token);
  ss.setItem(LABEL_KEY, state.label);
}

/**
 * Clears the page's session storage (log out, factory reset, workspace reset)
 * while keeping the transport's own token, so the page can still reach the
 * backend after it reloads.
 */
export function clearSessionStorage() {
  const ss = safeSession();
  if (!ss) return;
  ss.clear();
  persistTransport();
}

/** The label of this window: "main" or "report". */
export function windowLabel() {
  initTransport();
  return state.label;
}

function errorText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

function commandPath(cmd) {
  // Command names are our own constants (a-z, _, and the plugin forms with
  // ':' and '|'); anything else is escaped.
  return /^[A-Za-z0-9_:|.-]+$/.test(cmd) ? cmd : encodeURIComponent(cmd);
}

async function httpInvoke(cmd, args) {
  let response;
  try {
    response = await fetch(`/invoke/${commandPath(cmd)}`, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        Authorization: `Bearer ${state.token ?? ''}`,
      },
      body: JSON.stringify(args ?? {}),
    });
  } catch (e) {
    throw `Backend unreachable: ${errorText(e)}`;
  }
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (response.status === 401) setAccess(state.token ? 'refused' : 'missing-token');
  if (body && typeof body === 'object' && 'ok' in body) {
    if (body.ok) return body.value === undefined ? null : body.value;
    throw typeof body.error === 'string' ? body.error : errorText(body.error);
  }
  throw `Backend answered ${response.status} ${response.statusText}`.trim();
}

/**
 * Calls a backend command by name with an object of arguments.
 * Resolves with its JSON value; rejects with its error text.
 */
export async function invoke(cmd, args = {}) {
  initTransport();
  const h = host();
  if (h) {
    try {
      const value = await h.invoke(cmd, args ?? {});
      return value === undefined ? null : value;
    } catch (e) {
      throw errorText(e);
    }
  }
  return httpInvoke(cmd, args);
}

function parsePayload(data) {
  if (data === undefined || data === null || data === '') return null;
  try {
    return JSON.parse(data);
  } catch {
    return data;
  }
}

function ensureEventSource() {
  if (state.events || typeof EventSource === 'undefined') return state.events;
  state.events = new EventSource(`/events?label=${encodeURIComponent(state.label)}&token=${encodeURIComponent(state.token ?? '')}`);
  for (const name of state.listeners.keys()) attachEvent(name);
  return state.events;
}

const attached = new Set();
function attachEvent(name) {
  if (!state.events || attached.has(name)) return;
  attached.add(name);
  state.events.addEventListener(name, (message) => {
    const payload = parsePayload(message.data);
    for (const cb of [...(state.listeners.get(name) ?? [])]) {
      try {
        cb({ event: name, payload });
      } catch (e) {
        console.error('Event listener failed:', e);
      }
    }
  });
}

/**
 * Listens to a backend event. The callback receives { event, payload }.
 * Resolves with a function that removes the listener.
 */
export async function listen(event, callback) {
  initTransport();
  const h = host();
  if (h) {
    const off = await h.listen(event, (message) => {
      if (message && typeof message === 'object' && 'payload' in message) callback(message);
      else callback({ event, payload: message === undefined ? null : message });
    });
    return typeof off === 'function' ? off : () => {};
  }
  if (!state.listeners.has(event)) state.listeners.set(event, new Set());
  state.listeners.get(event).add(callback);
  ensureEventSource();
  attachEvent(event);
  return () => {
    state.listeners.get(event)?.delete(callback);
  };
}

/** A URL under which the web view can load a local file (video, image). */
export function fileUrl(path) {
  initTransport();
  const h = host();
  if (h) return h.fileUrl(path);
  // %20 rather than '+' for blanks: every query decoder reads it the same way.
  return `/asset?path=${encodeURIComponent(path)}&token=${encodeURIComponent(state.token ?? '')}`;
}

/** Appends a query parameter to a URL that may or may not carry a query. */
export function withQuery(url, key, value) {
  return `${url}${url.includes('?') ? '&' : '?'}${key}=${encodeURIComponent(value)}`;
}

/** The program's version text. */
export function version() {
  return invoke('plugin:app|version');
}

/** Asks the updater for a newer release: null, or { version, ... } held for installing. */
export async function checkUpdate() {
  const update = await invoke('plugin:updater|check');
  if (!update || typeof update !== 'object') return null;
  return update;
}

/** Downloads, verifies and installs a release found by checkUpdate(). */
export function installUpdate(update) {
  return invoke('plugin:updater|install', {
    rid: update?.rid ?? null,
    version: update?.version ?? null,
  });
}

/** Restarts the program. */
export function relaunch() {
  return invoke('plugin:process|relaunch');
}

/** For tests only: forget everything so the next call initialises anew. */
export function resetTransportForTests() {
  if (state.events) state.events.close();
  state.token = null;
  state.label = 'main';
  state.initialised = false;
  state.events = null;
  state.listeners.clear();
  state.access = null;
  state.accessListeners.clear();
  attached.clear();
}
