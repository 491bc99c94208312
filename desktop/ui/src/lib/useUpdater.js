import { useCallback, useEffect, useRef, useState } from 'react';
import { checkUpdate, installUpdate, relaunch, version as appVersion } from '../platform/adapter.js';

function messageOf(e) {
  return e instanceof Error ? e.message : typeof e === 'string' ? e : String(e);
}

/**
 * Update state: idle → checking → available | up-to-date | error;
 * installing → (restart) | error. Each user of the hook has its own instance.
 */
export function useUpdater() {
  const [update, setUpdate] = useState({ status: 'idle', version: null, error: null });
  const held = useRef(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const set = (s) => alive.current && setUpdate(s);

  const check = useCallback(async () => {
    set({ status: 'checking', version: null, error: null });
    try {
      const found = await checkUpdate();
      if (found) {
        held.current = found;
        set({ status: 'available', version: found.version ?? '', error: null });
      } else {
        held.current = null;
        set({ status: 'up-to-date', version: null, error: null });
      }
    } catch (e) {
      set({ status: 'error', version: null, error: messageOf(e) });
    }
  }, []);

  const install = useCallback(async () => {
    const found = held.current;
    if (!found) return;
    set({ status: 'installing', version: found.version ?? '', error: null });
    try {
      await installUpdate(found);
      await relaunch();
    } catch (e) {
      set({ status: 'error', version: null, error: messageOf(e) });
    }
  }, []);

  return { ...update, check, install };
}

/** The program's version text, empty until known (and on failure). */
export function useAppVersion() {
  const [v, setV] = useState('');
  useEffect(() => {
    let alive = true;
    appVersion()
      .then((text) => alive && setV(typeof text === 'string' ? text : String(text ?? '')))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  return v;
}
