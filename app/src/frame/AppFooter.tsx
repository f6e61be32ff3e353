import { Button, toast, Tooltip } from '@heroui/react';
import { Check, Copy, Play, Square } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke } from '../../bridge/bridge.js';
import { copyText } from '../lib/copy';
import { footerAddress } from '../lib/gateway';
import { newestWins } from '../lib/latest';

interface FooterStatus {
  running?: boolean;
  proxy_addr?: string;
}

export const POLL_MS = 3000;
const errText = (err: unknown) => (err instanceof Error ? err.message : String(err));

function IconTip({ tip, children }: { tip: string; children: React.ReactNode }) {
  return (
    <Tooltip delay={0} closeDelay={0}>
      {children}
      <Tooltip.Content>{tip}</Tooltip.Content>
    </Tooltip>
  );
}

export function AppFooter() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<FooterStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [copied, setCopied] = useState(false);
  const alive = useRef(true);
  const polls = useRef(newestWins());

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const fresh = polls.current.begin();
      const s = await invoke<FooterStatus>('get_status');
      if (alive.current && fresh()) setStatus(s);
    } catch {
      // the last status stays
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    const timer = setInterval(() => void load(), POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [load]);

  const running = !!status?.running;
  const address = footerAddress(status?.proxy_addr);
  const toggle = async () => {
    try {
      await invoke(running ? 'stop_server' : 'start_server');
    } catch (err) {
      toast.danger(errText(err));
      return;
    }
    await load();
  };
  const copy = async () => {
    if (address === '\u2014') return;
    if (await copyText(address)) {
      setCopied(true);
      setTimeout(() => alive.current && setCopied(false), 1500);
    } else toast.danger(t('dashboard.footer.copyFailed'));
  };
  const dot = loading && !status ? 'bg-default animate-pulse' : running ? 'bg-success' : 'bg-danger';
  const stateTip = running ? t('dashboard.actions.stopServer') : t('dashboard.actions.startServer');

  return (
    <footer className="flex shrink-0 items-center justify-between border-t border-separator px-4 py-1 text-xs text-muted" data-testid="footer">
      <div className="flex items-center gap-2">
        <span className={`inline-block h-2 w-2 rounded-full ${dot}`} data-testid="footer-dot" />
        <span>{running ? t('dashboard.running') : t('dashboard.stopped')}</span>
        <IconTip tip={stateTip}>
          <Button isIconOnly size="sm" variant="ghost" aria-label={stateTip} onPress={() => void toggle()}>
            {running ? <Square size={14} className="fill-danger text-danger" /> : <Play size={14} className="fill-accent text-accent" />}
          </Button>
        </IconTip>
      </div>
      <div className="flex items-center gap-2">
        <span>{t('dashboard.footer.gatewayAddr')}</span>
        <span className="font-mono" data-testid="gateway-address">
          {address}
        </span>
        <IconTip tip={t('dashboard.footer.copy')}>
          <Button isIconOnly size="sm" variant="ghost" aria-label={t('dashboard.footer.copy')} onPress={() => void copy()}>
            {copied ? <Check size={14} /> : <Copy size={14} />}
          </Button>
        </IconTip>
      </div>
    </footer>
  );
}
