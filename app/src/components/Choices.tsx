// The theme, language and region choices as the header's menus and the settings page list them.
import { Monitor, Moon, Sun } from 'lucide-react';
import type { PageIconName } from './PageIcons';

export const ThemeIcon = ({ theme, size }: { theme: string; size: number }) =>
  theme === 'system' ? (
    <Monitor size={size} className="shrink-0" />
  ) : theme === 'dark' ? (
    <Moon size={size} className="shrink-0" />
  ) : (
    <Sun size={size} className="shrink-0" />
  );

export const LANGUAGES: { code: string; icon: PageIconName }[] = [
  { code: 'en', icon: 'flagUs' },
  { code: 'zh', icon: 'flagCn' },
];
export const REGIONS: { code: string; icon: PageIconName }[] = [
  { code: 'global', icon: 'regionGlobal' },
  { code: 'cn', icon: 'regionCn' },
];

// Any stored region other than "cn" is shown, and marked, as "global".
export const shownRegion = (region: string) => (region === 'cn' ? 'cn' : 'global');
