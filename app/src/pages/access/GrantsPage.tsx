import { Card, Chip } from '@heroui/react';
import { Star } from 'lucide-react';
import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { listGrants } from '../../api/grants';
import type { Json } from '../../api/shape';
import { AccessListPage } from '../../components/access/AccessListPage';
import { StatusChip } from '../../components/access/StatusChip';
import { UsageFigures } from '../../components/access/UsageFigures';
import { useAccessList } from '../../hooks/useAccessList';
import { useAgents, useProxyAddr } from '../../hooks/useProgramOnce';
import { grantUsage, localTime, type GrantTab } from '../../lib/access';
import { agentRatingSummary, applyRating, mergeGrant, type GrantItem } from '../../lib/agents';
import { gatewayUrl } from '../../lib/gatewayUrl';
import { AgentActionButton, AgentLogo, integrationType } from './AgentSetup';
import { KeyUsageChart } from './KeyUsageChart';
import { StarRating } from './StarRating';

const present = (v: unknown) => v !== undefined && v !== null;

export function GrantCard({
  item,
  gateUrl,
  onRated,
  onReset,
}: {
  item: GrantItem;
  gateUrl: string;
  onRated(agentId: unknown, rating: number): void;
  onReset(): void;
}) {
  const { t } = useTranslation();
  const agent = item.agent;
  const key = item.ai_key;
  const usage = grantUsage(item.month_used, item.maximum);
  const active = Number(item.status) === 2;
  const type = Number(item.integration_type);
  const info = integrationType(type);
  const summary = agentRatingSummary(agent);
  const agentId = present(item.agentId) ? item.agentId : agent.id;
  const keyId = typeof key.id === 'number' ? key.id : undefined;
  const name = agent.name || `App #${String(item.agentId)}`;
  return (
    <Card className="flex flex-col gap-3 p-4" data-testid="grant-card">
      <div className="flex items-start justify-between gap-4">
        <div className="flex min-w-0 gap-3">
          <AgentLogo agent={agent} />
          <div className="flex min-w-0 flex-col gap-1">
            <div className="flex min-w-0 flex-wrap items-center gap-2">
              <span
                className="min-w-0 max-w-full truncate font-semibold"
                data-testid="agent-name"
                title={name}
              >
                {name}
              </span>
              <span className="flex items-center gap-0.5 text-xs">
                <Star size={12} className="fill-amber-400 text-amber-400" />
                {summary.ratingFormatted}
              </span>
              {agent.version ? (
                <Chip size="sm" className="max-w-40 truncate" title={agent.version}>
                  v{agent.version}
                </Chip>
              ) : null}
              <Chip
                size="sm"
                color={type === 2 ? 'accent' : 'default'}
                variant={type === 3 ? 'secondary' : undefined}
              >
                {t(...info.label)}
              </Chip>
              <StatusChip active={active} />
            </div>
            <div className="flex flex-wrap items-center gap-2 text-xs text-muted">
              {Boolean(item.created_at) && (
                <span>
                  {t('grant.authorized', '授权时间')}: {localTime(item.created_at)}
                </span>
              )}
              <span className="flex items-center gap-1">
                {t('agents.my_rating', '我的评分')}:
                <StarRating
                  agentId={
                    present(item.agentId)
                      ? item.agentId
                      : present(agent.id)
                        ? agent.id
                        : item.agent_id
                  }
                  initialRating={item.rating ?? agent.my_rating}
                  size="xs"
                  showHint
                  onRated={(rating) => onRated(agentId, rating)}
                />
              </span>
            </div>
          </div>
        </div>
        {active && (
          <div className="shrink-0">
            <AgentActionButton
              agent={agent}
              gateUrl={gateUrl}
              accessKey={key.access_key}
              aiKeyId={keyId}
              integrationType={type}
            />
          </div>
        )}
      </div>
      <div className="flex flex-wrap items-center gap-3 border-t border-separator pt-3 text-sm">
        <UsageFigures
          lastUsedAt={item.last_used_at}
          monthUsed={item.month_used as string}
          maximum={item.maximum as string}
          totalUsed={item.total_used as string}
          usage={usage}
          keyId={keyId}
          onReset={onReset}
        />
        {keyId !== undefined && (
          <KeyUsageChart aiKeyId={keyId} aiKeyName={agent.name || key.name} />
        )}
      </div>
    </Card>
  );
}

export function GrantsPage() {
  const { t } = useTranslation();
  const list = useAccessList<GrantTab, Json>('all', listGrants);
  const agents = useAgents();
  const proxyAddr = useProxyAddr();

  const cards = useMemo(
    () => (list.items ?? []).map((g) => mergeGrant(g, agents)),
    [list.items, agents],
  );
  const tabs: { id: GrantTab; text: string }[] = [
    { id: 'all', text: t('grant.tabs.all', '全部') },
    { id: 'extra', text: t('grant.tabs.extra', '外部集成') },
    { id: 'oauth', text: t('grant.tabs.oauth', 'OAuth 授权') },
    { id: 'install', text: t('grant.tabs.install', '侧端运行') },
  ];
  const gateUrl = gatewayUrl(proxyAddr);

  return (
    <AccessListPage
      list={list}
      managePath="/hub/grant"
      filterLabel="Agent integration filter"
      tabs={tabs}
      emptyText={
        list.total === 0
          ? t('grant.empty', '暂无授权智能体')
          : t('grant.empty_filter', '当前筛选下暂无授权智能体')
      }
    >
      {cards.map((item, i) => (
        <GrantCard
          key={`${String(item.id)}-${i}`}
          item={item}
          gateUrl={gateUrl}
          onRated={(agentId, rating) =>
            list.setItems((items) => (items ? applyRating(items, agentId, rating) : items))
          }
          onReset={() => void list.load()}
        />
      ))}
    </AccessListPage>
  );
}
