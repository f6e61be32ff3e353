import { Button } from '@heroui/react';
import { ExternalLink } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { openWebsite } from '../../api/shell';
import { IconButton } from '../IconButton';
import { PageIcon } from '../PageIcons';

// Title of both access pages, with the sync button and the link to manage them on the web site.
export function AccessHeader({
  refreshing,
  onRefresh,
  managePath = '/hub/ai-key',
}: {
  refreshing: boolean;
  onRefresh(): void;
  managePath?: string;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex items-start justify-between gap-4">
      <div className="min-w-0">
        <h1 className="text-xl font-semibold">{t('access.title', '访问控制')}</h1>
        <p className="text-sm text-muted">
          {t('access.subtitle', '管理 API 访问密钥与已授权的第三方应用。')}
        </p>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        <IconButton
          icon={<PageIcon name="refresh" size={14} />}
          label={t('dashboard.actions.syncKeysTip')}
          pending={refreshing}
          onPress={onRefresh}
        />
        <Button size="sm" variant="primary" onPress={() => void openWebsite(managePath)}>
          <ExternalLink size={14} />
          {t('ai_key.manage', '管理')}
        </Button>
      </div>
    </div>
  );
}
