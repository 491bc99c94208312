import { createContext, useContext } from 'react';

// Whether a user is signed in for this document: restored at start, or set by
// the sign-in view. Logging out reloads the page, which starts afresh.
export const AuthContext = createContext({ signedIn: false, markSignedIn: () => {} });

export function useAuth() {
  return useContext(AuthContext);
}
