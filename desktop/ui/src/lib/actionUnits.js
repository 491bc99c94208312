// The action units the library reports, in the order of its results files and
// live records (the library's own list; a unit test holds this copy to the one
// the build exports).
export const ACTION_UNITS = Object.freeze(['AU01', 'AU02', 'AU04', 'AU05', 'AU06', 'AU07', 'AU09', 'AU10', 'AU12', 'AU14', 'AU15', 'AU17', 'AU23', 'AU25', 'AU45']);
