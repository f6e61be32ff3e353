import { Avatar, Button, Chip, Modal, Spinner, Tabs, Tooltip } from '@heroui/react';
import { Check, Copy, Cpu, Eye, EyeOff, ExternalLink, Play, SquareTerminal } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { keyModels, keySecret } from '../../api/keys';
import { openUrl, openWebsite } from '../../api/shell';
import { SwitchTab } from '../../components/SwitchTab';
import {
  agentAddress,
  fillSetupTemplate,
  maskSecret,
  nameInitials,
  setupChoices,
  withQueryParams,
  type AgentRecord,
  type SetupChoices,
} from '../../lib/agents';
import { copyText } from '../../lib/copy';
import { withFilters } from '../../lib/gatewayUrl';
import { latestOnly } from '../../lib/latest';

export const FORMATS = ['openai', 'anthropic', 'gemini', 'ollama', 'native'];
function CopyButton({ text }: { text: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <Button
      isIconOnly
      size="sm"
      variant="ghost"
      aria-label={t('common.btn.copy')}
      onPress={async () => {
        if (!(await copyText(text))) return;
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 2000);
      }}
    >
      {copied ? <Check size={14} /> : <Copy size={14} />}
    </Button>
  );
}

function SecretBox({
  full,
  masked,
  children,
}: {
  full: string;
  masked: string;
  children(text: string): React.ReactNode;
}) {
  const [revealed, setRevealed] = useState(false);
  return (
    <div className="flex items-start gap-1">
      <div className="min-w-0 flex-1">{children(revealed ? full : masked)}</div>
      <Button
        isIconOnly
        size="sm"
        variant="ghost"
        aria-label={revealed ? 'hide secret' : 'show secret'}
        onPress={() => setRevealed(!revealed)}
      >
        {revealed ? <EyeOff size={14} /> : <Eye size={14} />}
      </Button>
      <CopyButton text={full} />
    </div>
  );
}

export interface SetupProps {
  agent: AgentRecord;
  gateUrl: string;
  accessKey?: string;
  aiKeyId?: number;
}

export function AgentSetupDialog({ agent, gateUrl, accessKey, aiKeyId }: SetupProps) {
  const { t } = useTranslation();
  const [choices, setChoices] = useState<SetupChoices>({ providers: [], categories: [] });
  const [provider, setProvider] = useState<number | null>(null);
  const [category, setCategory] = useState<string | null>(null);
  const [format, setFormat] = useState<string | null>(null);
  const [secret, setSecret] = useState('');
  const [secretFailed, setSecretFailed] = useState(false);
  const [modelsLoading, setModelsLoading] = useState(true);
  const [scriptAt, setScriptAt] = useState(0);
  const models = useRef(latestOnly());
  const secrets = useRef(latestOnly());

  useEffect(() => {
    if (aiKeyId === undefined) {
      setModelsLoading(false);
      return;
    }
    const guard = models.current;
    const current = guard.begin();
    setModelsLoading(true);
    keyModels(aiKeyId)
      .then((models) => current() && setChoices(setupChoices(models)))
      .catch((err) => {
        if (!current()) return;
        setChoices({ providers: [], categories: [] });
        console.error('fetch models failed', err);
      })
      .finally(() => current() && setModelsLoading(false));
    return () => guard.cancel();
  }, [aiKeyId]);

  useEffect(() => {
    setSecret('');
    setSecretFailed(false);
    if (aiKeyId === undefined) return;
    const guard = secrets.current;
    const current = guard.begin();
    keySecret(aiKeyId)
      .then((s) => {
        if (!current()) return;
        if (s !== '') setSecret(s);
        else setSecretFailed(true);
      })
      .catch((err) => {
        if (!current()) return;
        setSecretFailed(true);
        console.error('fetch key secret failed', err);
      });
    return () => guard.cancel();
  }, [aiKeyId]);

  const url = withFilters(gateUrl, { providerId: provider, category, format });
  const credential = secret !== '' ? secret : (accessKey ?? '');
  const fill = (template: string | undefined, cred: string) =>
    fillSetupTemplate(template, {
      gateUrl: url,
      providerId: provider === null ? '' : String(provider),
      accessKey: cred,
      accessSecret: cred,
    });
  const masked = maskSecret(credential);
  const setup = agent.setup ?? {};
  const scripts = Array.isArray(setup.scripts) ? setup.scripts : [];
  const steps = Array.isArray(setup.manual_steps) ? setup.manual_steps : [];
  // Scripts are told apart by their place: two may carry the same (or an empty) system name.
  const chosen = scriptAt < scripts.length ? scriptAt : 0;
  const script = scripts[chosen];
  const docs = setup.docs_url || agent.doc_url || agent.homepage_url;
  const selectClass = 'w-full rounded-md border border-separator bg-surface px-2 py-1 text-sm';
  const gatewayLines = (cred: string) =>
    `${t('ai_key.gateway_url', '网关地址')}: ${url}\n${t('ai_key.access_key_label', '访问密钥')}: ${cred}`;

  return (
    <div className="flex flex-col gap-3" data-testid="agent-setup">
      <div className="grid grid-cols-3 gap-2 text-sm">
        {choices.providers.length > 0 && (
          <label className="flex flex-col gap-1">
            {t('ai_key.select_provider', '供应商 (选填)')}
            <select
              className={selectClass}
              value={provider ?? ''}
              onChange={(e) => setProvider(e.target.value === '' ? null : Number(e.target.value))}
            >
              <option value="">{t('ai_key.all_providers', '全部供应商')}</option>
              {choices.providers.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </label>
        )}
        {choices.categories.length > 0 && (
          <label className="flex flex-col gap-1">
            {t('ai_key.select_category', '分类 (选填)')}
            <select
              className={selectClass}
              value={category ?? ''}
              onChange={(e) => setCategory(e.target.value === '' ? null : e.target.value)}
            >
              <option value="">{t('common.option.category.all', '全部分类')}</option>
              {choices.categories.map((c) => (
                <option key={c} value={c}>
                  {t(`common.option.category.${c}`, c)}
                </option>
              ))}
            </select>
          </label>
        )}
        <label className="flex flex-col gap-1">
          {t('ai_key.select_format', '格式 (选填)')}
          <select
            className={selectClass}
            value={format ?? ''}
            onChange={(e) => setFormat(e.target.value === '' ? null : e.target.value)}
          >
            <option value="">{t('ai_key.all_formats', '全部格式')}</option>
            {FORMATS.map((f) => (
              <option key={f} value={f}>
                {f[0].toUpperCase() + f.slice(1)}
              </option>
            ))}
          </select>
        </label>
      </div>
      {secretFailed && <p className="text-sm text-warning">{t('ai_key.secret_failed_hint')}</p>}
      {modelsLoading ? (
        <Spinner />
      ) : setup.type === 'script' && scripts.length > 0 ? (
        <div className="flex flex-col gap-2">
          <Tabs selectedKey={String(chosen)} onSelectionChange={(k) => setScriptAt(Number(k))}>
            <Tabs.ListContainer>
              <Tabs.List aria-label="OS">
                {scripts.map((s, i) => (
                  <SwitchTab key={i} id={String(i)} className="max-w-48 truncate whitespace-nowrap">
                    {s.os}
                    <Tabs.Indicator />
                  </SwitchTab>
                ))}
              </Tabs.List>
            </Tabs.ListContainer>
          </Tabs>
          <div className="rounded-md border border-separator p-2">
            <Chip size="sm" className="max-w-full truncate">
              {script?.os}
            </Chip>
            <SecretBox
              full={fill(script?.command, credential)}
              masked={fill(script?.command, masked)}
            >
              {(text) => (
                <pre
                  className="whitespace-pre-wrap break-all font-mono text-xs"
                  data-testid="setup-command"
                >
                  {text}
                </pre>
              )}
            </SecretBox>
          </div>
        </div>
      ) : setup.type !== 'script' && steps.length > 0 ? (
        <ol className="flex flex-col gap-2">
          {steps.map((step, i) => (
            <li key={i} className="flex gap-2 rounded-md border border-separator p-2 text-sm">
              <span className="font-semibold">{i + 1}.</span>
              <div className="min-w-0 flex-1">
                <SecretBox full={fill(step, credential)} masked={fill(step, masked)}>
                  {(text) => (
                    <span className="whitespace-pre-wrap break-all" data-testid="setup-step">
                      {text}
                    </span>
                  )}
                </SecretBox>
              </div>
            </li>
          ))}
        </ol>
      ) : (
        <div className="rounded-md border border-separator p-2 text-sm" data-testid="gateway-info">
          <div className="font-medium">{t('ai_key.share_title', '网关信息')}</div>
          <SecretBox full={gatewayLines(credential)} masked={gatewayLines(masked)}>
            {(text) => (
              <pre className="whitespace-pre-wrap break-all font-mono text-xs">{text}</pre>
            )}
          </SecretBox>
        </div>
      )}
      {docs && (
        <div>
          <Button size="sm" variant="ghost" onPress={() => openUrl(docs).catch(() => {})}>
            <ExternalLink size={14} />
            {t('ai_key.view_docs', '查看文档')}
          </Button>
        </div>
      )}
    </div>
  );
}

const TYPES: Record<
  number,
  {
    label: [string, string];
    action: [string, string];
    color: 'success' | 'warning' | 'accent';
    icon: React.ReactNode;
  }
> = {
  1: {
    label: ['grant.integration_type.oauth', 'OAuth 授权'],
    action: ['agents.go_to_agent', '前往'],
    color: 'success',
    icon: <ExternalLink size={14} />,
  },
  2: {
    label: ['grant.integration_type.extra', '外部集成'],
    action: ['agents.setup', '配置'],
    color: 'warning',
    icon: <SquareTerminal size={14} />,
  },
  3: {
    label: ['grant.integration_type.install', '侧端运行'],
    action: ['agents.start', '运行'],
    color: 'accent',
    icon: <Play size={14} />,
  },
};
export const integrationType = (n: number) => TYPES[n] ?? TYPES[1];
// The soft foregrounds: the hues as dark enough text on the light cards and light enough on the
// dark ones, as the chips use them.
const TEXT_COLOR = {
  success: 'text-success-soft-foreground',
  warning: 'text-warning-soft-foreground',
  accent: 'text-accent-soft-foreground',
};

export function AgentLogo({ agent, size = '2.5rem' }: { agent: AgentRecord; size?: string }) {
  if (agent.logo_url)
    return (
      <img
        src={agent.logo_url}
        alt=""
        className="shrink-0 rounded-md border border-separator object-contain"
        style={{ width: size, height: size }}
      />
    );
  return (
    <Avatar size="sm">
      <Avatar.Fallback>{nameInitials(agent.name || 'AP')}</Avatar.Fallback>
    </Avatar>
  );
}

export async function startAgent(agent: AgentRecord) {
  const address = agentAddress(agent);
  if (address === '') return openWebsite(`/agents/${String(agent.id)}`);
  try {
    await openUrl(withQueryParams(address, { from: 'movra', action: 'start' }));
  } catch {
    openUrl(address).catch(() => {});
  }
}

export function AgentActionButton({
  agent,
  gateUrl,
  accessKey,
  aiKeyId,
  integrationType: type,
}: SetupProps & { integrationType?: number }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState<'setup' | 'run' | null>(null);
  const kind = Number(type ?? agent.integration_type ?? 1) || 1;
  const info = integrationType(kind);
  const label = t(...info.action);
  const press = () => {
    if (kind === 2) setOpen('setup');
    else if (kind === 3) setOpen('run');
    else void startAgent(agent);
  };
  const name = agent.name || 'Agent';
  return (
    <>
      <Tooltip delay={0}>
        <Button
          size="sm"
          variant="ghost"
          className={TEXT_COLOR[info.color]}
          aria-label={label}
          onPress={press}
          data-testid="agent-action"
        >
          {info.icon}
          {label}
        </Button>
        <Tooltip.Content>{label}</Tooltip.Content>
      </Tooltip>
      <Modal.Backdrop
        isOpen={open !== null}
        onOpenChange={(v) => !v && setOpen(null)}
        isDismissable={false}
      >
        <Modal.Container size="lg">
          <Modal.Dialog
            className={open === 'run' ? 'w-[32rem] max-w-full' : 'w-[40rem] max-w-full'}
          >
            <Modal.CloseTrigger />
            <Modal.Header>
              <Modal.Heading className="flex min-w-0 items-center gap-2">
                {open === 'setup' && agent.logo_url && <AgentLogo agent={agent} size="1.5rem" />}
                {open === 'run' && <AgentLogo agent={agent} size="1.5rem" />}
                <span className="min-w-0 truncate" title={name}>
                  {name} -{' '}
                  {open === 'run'
                    ? t('agents.agent_running_title', '智能体运行')
                    : t('grant.setup', '快速配置')}
                </span>
              </Modal.Heading>
            </Modal.Header>
            <Modal.Body>
              {open === 'setup' && (
                <AgentSetupDialog
                  agent={agent}
                  gateUrl={gateUrl}
                  accessKey={accessKey}
                  aiKeyId={aiKeyId}
                />
              )}
              {open === 'run' && (
                <div
                  className="flex flex-col items-center gap-2 py-6 text-center"
                  data-testid="agent-run"
                >
                  <Cpu size={32} className="animate-pulse text-accent" />
                  <p>{t('agents.agent_running_placeholder', '智能体运行环境准备中...')}</p>
                  <p className="max-w-full text-xs text-muted wrap-anywhere">
                    v{agent.version || '1.0.0'}
                  </p>
                </div>
              )}
            </Modal.Body>
          </Modal.Dialog>
        </Modal.Container>
      </Modal.Backdrop>
    </>
  );
}
