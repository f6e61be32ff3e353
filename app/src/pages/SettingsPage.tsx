import { Button, Card, Label, ListBox, NumberField, Select, toast } from '@heroui/react';
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { getConfig, getNetworkIps, updateSettings } from '../api/program';
import { errorText } from '../api/shape';
import { chooseTheme } from '../api/window';
import { LANGUAGES, REGIONS, shownRegion, ThemeIcon } from '../components/Choices';
import { PageIcon } from '../components/PageIcons';
import { useGlobal } from '../global/GlobalProvider';
import {
  ipChoices,
  refreshHours,
  reportMinutes,
  splitProxyAddr,
  syncArgs,
  validPort,
} from '../lib/gateway';
import { THEMES, type Theme } from '../lib/theme';

function SettingRow({
  label,
  hint,
  children,
}: {
  label: string;
  hint?: string;
  children: ReactNode;
}) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div className="flex flex-col">
        <span>{label}</span>
        {hint && <span className="text-xs text-muted">{hint}</span>}
      </div>
      {children}
    </div>
  );
}

// A card's title and subtitle.
function CardHead({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <Card.Header>
      <Card.Title>{title}</Card.Title>
      <Card.Description>{subtitle}</Card.Description>
    </Card.Header>
  );
}

// A card's save button, under its fields so that it follows them in the tab order.
function CardSave({ saving, onSave }: { saving: boolean; onSave: () => void }) {
  const { t } = useTranslation();
  return (
    <Card.Footer className="flex justify-end">
      <Button size="sm" variant="primary" isPending={saving} onPress={onSave}>
        {t('settings.save')}
      </Button>
    </Card.Footer>
  );
}

function StepperField(props: {
  label: string;
  hint: string;
  value: number;
  onChange(v: number): void;
  min: number;
  max: number;
}) {
  return (
    <NumberField
      variant="secondary"
      className="flex-1"
      value={props.value}
      onChange={props.onChange}
      minValue={props.min}
      maxValue={props.max}
    >
      <Label>{props.label}</Label>
      <NumberField.Group>
        <NumberField.DecrementButton />
        <NumberField.Input />
        <NumberField.IncrementButton />
      </NumberField.Group>
      <span className="text-xs text-muted">{props.hint}</span>
    </NumberField>
  );
}

interface Choice {
  id: string;
  icon: ReactNode;
  label: string;
}

// A small select whose shown value is the chosen entry's icon and label. Fields on the cards use
// the secondary look, which stands out from the card in both themes.
function SmallSelect(props: {
  label: string;
  selected: string;
  entries: Choice[];
  onChoose(id: string): void;
}) {
  const current = props.entries.find((e) => e.id === props.selected);
  return (
    <Select
      variant="secondary"
      className="w-40"
      aria-label={props.label}
      selectedKey={props.selected}
      onSelectionChange={(k) =>
        k !== null && String(k) !== props.selected && props.onChoose(String(k))
      }
    >
      <Select.Trigger>
        <Select.Value>
          <span className="flex items-center gap-2">
            {current?.icon}
            {current?.label ?? props.selected}
          </span>
        </Select.Value>
        <Select.Indicator />
      </Select.Trigger>
      <Select.Popover>
        <ListBox>
          {props.entries.map((e) => (
            <ListBox.Item key={e.id} id={e.id} textValue={e.label}>
              {e.icon}
              {e.label}
            </ListBox.Item>
          ))}
        </ListBox>
      </Select.Popover>
    </Select>
  );
}

export function SettingsPage() {
  const { t } = useTranslation();
  const { theme, setTheme, lang, setLang, region } = useGlobal();
  const [ip, setIp] = useState('127.0.0.1');
  const [port, setPort] = useState<number>(8309);
  const [machine, setMachine] = useState<string[]>([]);
  const [hours, setHours] = useState<number>(3);
  const [minutes, setMinutes] = useState<number>(10);
  const [logLevel, setLogLevel] = useState('info');
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let alive = true;
    getConfig()
      .then((c) => {
        if (!alive) return;
        const addr = splitProxyAddr(c?.proxy_addr);
        if (addr) {
          setIp(addr.ip);
          setPort(addr.port);
        }
        setHours(refreshHours(c?.refresh_interval_secs));
        setMinutes(reportMinutes(c?.sync_max_sec));
        setLogLevel(c?.log_level || 'info');
      })
      .catch((err) => console.error('get_config failed', err));
    getNetworkIps()
      .then((ips) => alive && setMachine(ips))
      .catch((err) => console.error('get_network_ips failed', err));
    return () => {
      alive = false;
    };
  }, []);

  const save = async (args: Record<string, unknown>) => {
    setSaving(true);
    try {
      await updateSettings(args);
      toast.success(t('settings.saved'));
    } catch (err) {
      toast.danger(errorText(err));
    } finally {
      setSaving(false);
    }
  };
  const saveRun = () => {
    if (!validPort(port)) {
      toast.danger(t('settings.run.portInvalid'));
      return;
    }
    void save({ proxyAddr: `${ip}:${port}`, logLevel });
  };
  const saveSync = () => void save(syncArgs(hours, minutes));

  const choices = ipChoices(machine, ip);
  // An address from the program's config may be of any length: cut, with the whole in a tooltip.
  const ipLabel = (v: string) => (
    <span className="flex min-w-0 items-center gap-2">
      <span className="min-w-0 truncate" title={v}>
        {v}
      </span>
      {v === '0.0.0.0' && (
        <span className="shrink-0 text-xs text-muted">{t('settings.run.ipAny')}</span>
      )}
    </span>
  );
  const regionEntry = REGIONS.find((r) => r.code === shownRegion(region)) ?? REGIONS[0];

  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-6 p-6">
      <h1 className="text-2xl font-semibold">{t('nav.hub.settings')}</h1>

      <Card data-testid="settings-run">
        <CardHead title={t('settings.run.title')} subtitle={t('settings.run.subtitle')} />
        <Card.Content className="flex flex-col gap-2">
          <div className="flex items-end gap-4">
            <Select
              variant="secondary"
              className="min-w-0 flex-1"
              selectedKey={ip}
              onSelectionChange={(k) => k !== null && setIp(String(k))}
              aria-label={t('settings.run.ip')}
            >
              <Label>{t('settings.run.ip')}</Label>
              <Select.Trigger>
                <Select.Value className="min-w-0">{ipLabel(ip)}</Select.Value>
                <Select.Indicator />
              </Select.Trigger>
              <Select.Popover>
                <ListBox>
                  {choices.map((c) => (
                    <ListBox.Item key={c} id={c} textValue={c}>
                      {ipLabel(c)}
                    </ListBox.Item>
                  ))}
                </ListBox>
              </Select.Popover>
            </Select>
            {/* No minimum or maximum here: the field would show a clamped port while the save refuses
                the one it holds; the save checks the range. */}
            <NumberField
              variant="secondary"
              className="w-32"
              value={port}
              onChange={setPort}
              formatOptions={{ useGrouping: false }}
            >
              <Label>{t('settings.run.port')}</Label>
              <NumberField.Group>
                <NumberField.Input />
              </NumberField.Group>
            </NumberField>
          </div>
          <span className="text-xs text-muted">{t('settings.run.hint')}</span>
        </Card.Content>
        <CardSave saving={saving} onSave={saveRun} />
      </Card>

      <Card data-testid="settings-sync">
        <CardHead title={t('settings.sync.title')} subtitle={t('settings.sync.subtitle')} />
        <Card.Content className="grid grid-cols-2 gap-4">
          <StepperField
            label={t('settings.sync.basic')}
            hint={t('settings.sync.basicHint')}
            value={hours}
            onChange={setHours}
            min={1}
            max={6}
          />
          <StepperField
            label={t('settings.sync.stats')}
            hint={t('settings.sync.statsHint')}
            value={minutes}
            onChange={setMinutes}
            min={10}
            max={60}
          />
        </Card.Content>
        <CardSave saving={saving} onSave={saveSync} />
      </Card>

      <Card data-testid="settings-basic">
        <CardHead title={t('settings.basic.title')} subtitle={t('settings.basic.subtitle')} />
        <Card.Content className="flex flex-col gap-4">
          <SettingRow label={t('settings.basic.theme')}>
            <SmallSelect
              label={t('settings.basic.theme')}
              selected={theme}
              entries={THEMES.map((v) => ({
                id: v,
                icon: <ThemeIcon theme={v} size={14} />,
                label: t(`common.theme.${v}`),
              }))}
              onChoose={(v) =>
                chooseTheme(v as Theme, setTheme).catch((err) =>
                  console.error('set theme failed', err),
                )
              }
            />
          </SettingRow>
          <SettingRow label={t('settings.basic.language')}>
            <SmallSelect
              label={t('settings.basic.language')}
              selected={lang}
              entries={LANGUAGES.map((l) => ({
                id: l.code,
                icon: <PageIcon name={l.icon} size={14} />,
                label: t(`common.language.${l.code}`),
              }))}
              onChoose={(v) => setLang(v).catch((err) => console.error('set language failed', err))}
            />
          </SettingRow>
          <SettingRow label={t('settings.basic.region')}>
            <div
              className="flex w-40 items-center gap-2 rounded-xl bg-default px-3 py-1.5 text-sm"
              data-testid="region-value"
            >
              <PageIcon name={regionEntry.icon} size={14} />
              {t(`common.region.${regionEntry.code}`)}
            </div>
          </SettingRow>
          <span className="text-xs text-muted">{t('settings.basic.regionNote')}</span>
        </Card.Content>
      </Card>
    </div>
  );
}
