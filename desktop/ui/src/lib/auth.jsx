import { createContext, useContext } from 'react';

// Whether a user is signed in for this document: restored at start, or set by
// the sign-in view. Logging out reloads the page, which starts afresh.
// `email` is the address signed in with in this document (null after a
// restore); it is kept in memory only, so views that act on the account work
// even when "Remember Me" was not ticked.
export const AuthContext = createContext({ signedIn: false, email: null, markSignedIn: () => {} });

export function useAuth() {
  return useContext(AuthContext);
}
