import { LOCAL } from './storage.js';

export function storedTheme() {
  return localStorage.getItem(LOCAL.theme) === 'dark' ? 'dark' : 'light';
}

/** Puts the theme class on the root element and paints the body background. */
export function applyTheme(theme) {
  const t = theme === 'dark' ? 'dark' : 'light';
  const root = document.documentElement;
  root.classList.remove('light', 'dark');
  root.classList.add(t);
  document.body.style.backgroundColor = t === 'dark' ? '#09090b' : '#ffffff';
  return t;
}

export function currentThemeClass() {
  return document.documentElement.classList.contains('dark') ? 'dark' : 'light';
}
