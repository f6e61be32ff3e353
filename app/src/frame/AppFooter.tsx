import { toast } from '@heroui/react';
import { Check, Copy, Play, Square } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { startServer, stopServer } from '../api/program';
import { errorText } from '../api/shape';
import { IconButton } from '../components/IconButton';
import { copyText } from '../lib/copy';
import { footerAddress } from '../lib/gateway';
import { useStatus } from '../hooks/useStatus';

export function AppFooter() {
  const { t } = useTranslation();
  const { status, loading, load, alive } = useStatus();
  const [copied, setCopied] = useState(false);

  const running = !!status?.running;
  const address = footerAddress(status?.proxy_addr);
  const toggle = async () => {
    try {
      await (running ? stopServer() : startServer());
    } catch (err) {
      toast.danger(errorText(err));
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
  const dot =
    loading && !status ? 'bg-default animate-pulse' : running ? 'bg-success' : 'bg-danger';
  const stateTip = running ? t('dashboard.actions.stopServer') : t('dashboard.actions.startServer');

  return (
    <footer
      className="flex shrink-0 items-center justify-between gap-4 border-t border-separator px-4 py-1 text-xs text-muted"
      data-testid="footer"
    >
      <div className="flex shrink-0 items-center gap-2">
        <span className={`inline-block h-2 w-2 rounded-full ${dot}`} data-testid="footer-dot" />
        <span>{running ? t('dashboard.running') : t('dashboard.stopped')}</span>
        <IconButton
          icon={
            running ? (
              <Square size={14} className="fill-danger text-danger" />
            ) : (
              <Play size={14} className="fill-accent text-accent" />
            )
          }
          label={stateTip}
          closeDelay={0}
          onPress={() => void toggle()}
        />
      </div>
      <div className="flex min-w-0 items-center gap-2">
        <span className="shrink-0">{t('dashboard.footer.gatewayAddr')}</span>
        <span className="min-w-0 truncate font-mono" data-testid="gateway-address" title={address}>
          {address}
        </span>
        <IconButton
          icon={copied ? <Check size={14} /> : <Copy size={14} />}
          label={t('dashboard.footer.copy')}
          closeDelay={0}
          onPress={() => void copy()}
        />
      </div>
    </footer>
  );
}
