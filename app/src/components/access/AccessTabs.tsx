import { Tabs } from '@heroui/react';
import { Bot, KeyRound } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router';
import { SwitchTab } from '../SwitchTab';

// Keys or agents: the two pages of access control.
export function AccessTabs() {
  const { t } = useTranslation();
  const location = useLocation();
  const navigate = useNavigate();
  const selected = location.pathname.startsWith('/grant') ? 'agents' : 'keys';
  return (
    <Tabs
      selectedKey={selected}
      onSelectionChange={(k) => k !== selected && navigate(k === 'agents' ? '/grant' : '/ai-key')}
    >
      <Tabs.ListContainer>
        <Tabs.List aria-label="Access control types">
          <SwitchTab id="keys" className="whitespace-nowrap">
            <KeyRound size={14} className="mr-1" />
            {t('ai_key.tabs.keys', '访问密钥')}
            <Tabs.Indicator />
          </SwitchTab>
          <SwitchTab id="agents" className="whitespace-nowrap">
            <Bot size={14} className="mr-1" />
            {t('ai_key.tabs.agents', '授权智能体')}
            <Tabs.Indicator />
          </SwitchTab>
        </Tabs.List>
      </Tabs.ListContainer>
    </Tabs>
  );
}
