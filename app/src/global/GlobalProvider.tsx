import { Spinner } from '@heroui/react';
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import { i18n, initI18n, langFromLocale } from '../lib/i18n';
import { readResourceJson, systemLocale } from '../api/resources';
import {
  exitApp,
  restoreSession,
  updateTrayMenu,
  type AccountInfo,
  type Balance,
} from '../api/program';
import { handThemeToSwitch, type Theme } from '../lib/theme';
import { useSettingsStore } from './settingsStore';

export type { AccountInfo, Balance };
export type Region = 'global' | 'cn';

export interface GlobalState {
  token: string | null;
  account: AccountInfo | null;
  balance: Balance | null;
  region: string;
  lang: string;
  theme: Theme;
  setToken(v: string | null): void;
  setAccount(v: AccountInfo | null): void;
  setBalance(v: Balance | null): void;
  setRegion(v: string): Promise<void>;
  setLang(v: string): Promise<void>;
  setTheme(v: Theme): Promise<void>;
  getSetting<T = unknown>(key: string): Promise<T | undefined>;
  setSetting(key: string, value: unknown): Promise<void>;
}

const GlobalContext = createContext<GlobalState | null>(null);

export function useGlobal(): GlobalState {
  const ctx = useContext(GlobalContext);
  if (!ctx) throw new Error('useGlobal must be used within GlobalProvider');
  return ctx;
}

export const SPLASH_MS = 700;

async function readLocale(name: string): Promise<object> {
  try {
    return (await readResourceJson(`locales/${name}.json`)) as object;
  } catch (err) {
    // Without the file the page still opens; its texts fall back to their keys.
    console.error(`load locales/${name}.json failed`, err);
    return {};
  }
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

export function GlobalProvider({ children }: { children: ReactNode }) {
  const store = useSettingsStore();
  const [ready, setReady] = useState(false);
  const [token, setToken] = useState<string | null>(null);
  const [account, setAccount] = useState<AccountInfo | null>(null);
  const [balance, setBalance] = useState<Balance | null>(null);
  const [region, setRegionState] = useState<string>('global');
  const [lang, setLangState] = useState<string>('en');
  const [theme, setThemeState] = useState<Theme>('system');
  const started = useRef(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.key === 'q' || e.key === 'Q') && (e.metaKey || e.ctrlKey)) {
        e.preventDefault();
        exitApp().catch(() => {});
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    (async () => {
      const t0 = performance.now();
      try {
        await store.init();
        const en = await readLocale('en');
        const zh = await readLocale('zh');
        let l = await store.get<string>('lang');
        if (!nonEmpty(l)) {
          l = langFromLocale(await systemLocale().catch(() => null));
          await store.set('lang', l);
        }
        await initI18n(l, en, zh);
        await updateTrayMenu(l).catch((err) => console.error('update_tray_menu failed', err));
        let r = await store.get<string>('region');
        if (r === '1' || r === '0') {
          r = r === '1' ? 'cn' : 'global';
          await store.set('region', r);
        } else if (!nonEmpty(r)) {
          r = l === 'zh' ? 'cn' : 'global';
          await store.set('region', r);
        }
        let th = await store.get<string>('theme');
        if (!nonEmpty(th)) {
          th = 'system';
          await store.set('theme', th);
        }
        setLangState(l);
        setRegionState(r);
        setThemeState(th as Theme);
        handThemeToSwitch(th);
      } catch (err) {
        console.error('start-up failed', err);
        if (!i18n.isInitialized) await initI18n('en', {}, {});
      }
      try {
        const session = await restoreSession();
        if (session) {
          setToken(session.token);
          setAccount(session.account);
          setBalance(session.balance);
        }
      } catch (err) {
        console.error('restore session failed', err);
      }
      const wait = Math.round(SPLASH_MS - (performance.now() - t0));
      if (wait > 0) await new Promise((res) => setTimeout(res, wait));
      setReady(true);
    })();
  }, [store]);

  const setRegion = useCallback(
    async (v: string) => {
      setRegionState(v);
      await store.set('region', v);
    },
    [store],
  );
  const setLang = useCallback(
    async (v: string) => {
      setLangState(v);
      await store.set('lang', v);
      await i18n.changeLanguage(v);
      await updateTrayMenu(v);
    },
    [store],
  );
  const setTheme = useCallback(
    async (v: Theme) => {
      setThemeState(v);
      await store.set('theme', v);
    },
    [store],
  );

  const value = useMemo<GlobalState>(
    () => ({
      token,
      account,
      balance,
      region,
      lang,
      theme,
      setToken,
      setAccount,
      setBalance,
      setRegion,
      setLang,
      setTheme,
      getSetting: store.get,
      setSetting: store.set,
    }),
    [token, account, balance, region, lang, theme, setRegion, setLang, setTheme, store],
  );

  if (!ready) return <Splash />;
  return <GlobalContext.Provider value={value}>{children}</GlobalContext.Provider>;
}

function Splash() {
  return (
    <div className="flex h-screen items-center justify-center" data-testid="splash">
      <div className="flex flex-col items-center gap-2">
        <img src="/logo-animated.svg" width={96} height={96} alt="" aria-hidden="true" />
        <Spinner size="sm" color="current" className="opacity-20" aria-label="Loading…" />
      </div>
    </div>
  );
}
