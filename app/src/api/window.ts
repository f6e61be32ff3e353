// The window's colour theme, kept in step with the page's marking.
import { listen, THEME_CHANGED } from '../../bridge/bridge.js';
import { applyThemeClass, chooseSwitchTheme, type Theme } from '../lib/theme';
import { setWindowTheme, windowTheme } from './plugins';

export async function applyWindowTheme(theme: Theme) {
  await setWindowTheme(theme === 'system' ? null : theme);
  // From now on the page follows the colour-scheme preference only while "system" is chosen.
  chooseSwitchTheme(theme);
  applyThemeClass(await windowTheme());
}

// Registered once at script load; the window tells the page when its effective theme changes.
export function listenWindowTheme(): () => void {
  return listen<string>(THEME_CHANGED, ({ payload }) =>
    applyThemeClass(typeof payload === 'string' ? payload : ''),
  );
}

// A theme chosen in a menu: the window first, then the global state that stores it.
export async function chooseTheme(theme: Theme, setTheme: (t: Theme) => Promise<void>) {
  await applyWindowTheme(theme);
  await setTheme(theme);
}
