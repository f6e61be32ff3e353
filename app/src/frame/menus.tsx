import { Button, Dropdown, Label } from '@heroui/react';
import type { TFunction } from 'i18next';
import { chooseTheme } from '../api/window';
import { LANGUAGES, REGIONS, shownRegion, ThemeIcon } from '../components/Choices';
import { PageIcon } from '../components/PageIcons';
import { useGlobal } from '../global/GlobalProvider';
import { THEMES, type Theme } from '../lib/theme';

interface MenuEntry {
  id: string;
  icon: React.ReactNode;
  label: string;
}

function ChoiceMenu(props: {
  label: string;
  trigger: React.ReactNode;
  entries: MenuEntry[];
  selected: string;
  onChoose(id: string): void;
}) {
  return (
    <Dropdown>
      <Button isIconOnly size="sm" variant="ghost" aria-label={props.label}>
        {props.trigger}
      </Button>
      <Dropdown.Popover placement="bottom end">
        <Dropdown.Menu
          aria-label={props.label}
          selectionMode="single"
          selectedKeys={new Set([props.selected])}
          onAction={(key) => {
            if (String(key) !== props.selected) props.onChoose(String(key));
          }}
        >
          {props.entries.map((e) => (
            <Dropdown.Item key={e.id} id={e.id} textValue={e.label}>
              {e.icon}
              <Label>{e.label}</Label>
              <Dropdown.ItemIndicator />
            </Dropdown.Item>
          ))}
        </Dropdown.Menu>
      </Dropdown.Popover>
    </Dropdown>
  );
}

export function ThemeMenu({ t }: { t: TFunction }) {
  const { theme, setTheme } = useGlobal();
  return (
    <ChoiceMenu
      label={t('common.theme.label')}
      trigger={<ThemeIcon theme={theme} size={18} />}
      selected={theme}
      entries={THEMES.map((v) => ({
        id: v,
        icon: <ThemeIcon theme={v} size={16} />,
        label: t(`common.theme.${v}`),
      }))}
      onChoose={(v) =>
        chooseTheme(v as Theme, setTheme).catch((err) => console.error('set theme failed', err))
      }
    />
  );
}

export function LanguageMenu({ t }: { t: TFunction }) {
  const { lang, setLang } = useGlobal();
  const current = LANGUAGES.find((l) => l.code === lang)?.icon ?? 'regionGlobal';
  return (
    <ChoiceMenu
      label={t('common.language.label')}
      trigger={<PageIcon name={current} size={16} />}
      selected={lang}
      entries={LANGUAGES.map((l) => ({
        id: l.code,
        icon: <PageIcon name={l.icon} size={16} />,
        label: t(`common.language.${l.code}`),
      }))}
      onChoose={(v) => setLang(v).catch((err) => console.error('set language failed', err))}
    />
  );
}

export function RegionMenu({ t }: { t: TFunction }) {
  const { region, setRegion, account, lang } = useGlobal();
  if (account || (lang === 'zh' && region === 'cn')) return null;
  const shown = shownRegion(region);
  return (
    <ChoiceMenu
      label={t(`common.region.${shown}`)}
      trigger={<PageIcon name={shown === 'cn' ? 'regionCn' : 'regionGlobal'} size={16} />}
      selected={shown}
      entries={REGIONS.map((r) => ({
        id: r.code,
        icon: <PageIcon name={r.icon} size={16} />,
        label: t(`common.region.${r.code}`),
      }))}
      onChoose={(v) => setRegion(v).catch((err) => console.error('set region failed', err))}
    />
  );
}
