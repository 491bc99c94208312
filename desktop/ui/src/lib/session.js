import { invoke } from '../platform/adapter.js';
import { LOCAL } from './storage.js';

/**
 * Decides the root state once per document: "authenticated" only when the
 * signed-in flag is set and the remembered email still has an account.
 */
export async function restoreSession() {
  try {
    const remembered = await invoke('get_remembered_email');
    if (localStorage.getItem(LOCAL.loggedIn) === 'true' && typeof remembered === 'string' && remembered !== '' && remembered !== 'None') {
      const accounts = await invoke('get_all_accounts');
      if (Array.isArray(accounts) && accounts.some((a) => a && a.email === remembered)) return 'authenticated';
    }
    return 'unauthenticated';
  } catch (e) {
    console.error('Session restoration failed:', e);
    return 'unauthenticated';
  }
}
