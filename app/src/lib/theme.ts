// The page's light/dark marking, kept in step with the desktop window's theme.
import { listen, THEME_CHANGED } from '../../bridge/bridge.js';
import { setWindowTheme, windowTheme } from './plugins';

export type Theme = 'light' | 'dark' | 'system';
export const THEMES: Theme[] = ['light', 'dark', 'system'];

export function applyThemeClass(name: string | null | undefined) {
  if (!name) return;
  const root = document.documentElement;
  root.classList.remove('dark', 'light');
  root.classList.add(name);
  root.setAttribute('data-theme', name);
}

export async function applyWindowTheme(theme: Theme) {
  await setWindowTheme(theme === 'system' ? null : theme);
  applyThemeClass(await windowTheme());
}

// Registered once at script load; the window tells the page when its effective theme changes.
export function listenWindowTheme(): () => void {
  return listen<string>(THEME_CHANGED, ({ payload }) => applyThemeClass(payload));
}

// The start-up theme switch: the choice remembered from the previous run marks the page until
// start-up hands it the stored theme, once. It does not follow the web view's colour-scheme
// afterwards, so the page cannot flip against the window; later changes come from the window.
const REMEMBERED = 'movra-theme';

function resolve(theme: string): string {
  if (theme !== 'system') return theme;
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

export function applyRememberedTheme() {
  let remembered = 'system';
  try {
    remembered = localStorage.getItem(REMEMBERED) || 'system';
  } catch {
    // storage unavailable: follow the preference
  }
  applyThemeClass(resolve(remembered));
}

export function handThemeToSwitch(theme: string) {
  try {
    localStorage.setItem(REMEMBERED, theme);
  } catch {
    // nothing to remember it in
  }
  applyThemeClass(resolve(theme));
}
