// The page's light/dark marking of the root element.
export type Theme = 'light' | 'dark' | 'system';
export const THEMES: Theme[] = ['light', 'dark', 'system'];

export function applyThemeClass(name: string | null | undefined) {
  if (!name) return;
  const root = document.documentElement;
  root.classList.remove('dark', 'light');
  root.classList.add(name);
  root.setAttribute('data-theme', name);
}

// The start-up theme switch: the choice remembered from the previous run marks the page until
// start-up hands it the stored theme. While the choice is "system" it follows the web view's
// colour-scheme preference as it changes; the window's own theme event keeps working beside it.
const REMEMBERED = 'movra-theme';
const DARK_QUERY = '(prefers-color-scheme: dark)';
let choice = 'system';

const darkQuery = () =>
  typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;

function resolve(theme: string): string {
  if (theme !== 'system') return theme;
  return darkQuery()?.matches ? 'dark' : 'light';
}

function remember(theme: string) {
  choice = theme;
  try {
    localStorage.setItem(REMEMBERED, theme);
  } catch {
    // nothing to remember it in
  }
}

export function applyRememberedTheme() {
  try {
    choice = localStorage.getItem(REMEMBERED) || 'system';
  } catch {
    choice = 'system';
  }
  applyThemeClass(resolve(choice));
  darkQuery()?.addEventListener('change', (e) => {
    if (choice === 'system') applyThemeClass(e.matches ? 'dark' : 'light');
  });
}

export function handThemeToSwitch(theme: string) {
  remember(theme);
  applyThemeClass(resolve(theme));
}

// A later choice of the user: remembered for the next start, and it decides whether the page
// still follows the preference; the window applies it.
export const chooseSwitchTheme = (theme: string) => remember(theme);
