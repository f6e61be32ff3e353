import { Avatar, Button, Dropdown, Label, Modal, Separator, Tabs } from '@heroui/react';
import type { TFunction } from 'i18next';
import { LogOut } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router';
import { resetStats, syncFee } from '../api/program';
import { clearStoredSession } from '../api/session';
import { openUrl } from '../api/shell';
import { PageIcon, type PageIconName } from '../components/PageIcons';
import { SwitchTab } from '../components/SwitchTab';
import { useGlobal, type AccountInfo } from '../global/GlobalProvider';
import { initials, parseAvatar } from '../lib/avatar';
import { WEBSITE_BASE } from '../lib/config';
import { LanguageMenu, RegionMenu, ThemeMenu } from './menus';

export const NAV_ITEMS: {
  key: string;
  path: string;
  text: string;
  icon: PageIconName;
  matchPaths?: string[];
}[] = [
  { key: 'overview', path: '/', text: 'nav.hub.overview', icon: 'overview' },
  {
    key: 'aiKey',
    path: '/ai-key',
    text: 'nav.hub.aiKeys',
    icon: 'aiKeys',
    matchPaths: ['/ai-key', '/grant', '/agents'],
  },
  { key: 'settings', path: '/settings', text: 'nav.hub.settings', icon: 'settings' },
];

export function selectedNav(path: string): string {
  const hit = NAV_ITEMS.find((item) =>
    item.matchPaths
      ? item.matchPaths.some((p) => path === p || path.startsWith(p + '/'))
      : path === item.path,
  );
  return (hit ?? NAV_ITEMS[0]).key;
}

function NavTabs({ t }: { t: TFunction }) {
  const location = useLocation();
  const navigate = useNavigate();
  const selected = selectedNav(location.pathname);
  return (
    <Tabs
      selectedKey={selected}
      onSelectionChange={(key) => {
        const item = NAV_ITEMS.find((i) => i.key === key);
        if (item && item.key !== selected) navigate(item.path);
      }}
    >
      <Tabs.ListContainer>
        <Tabs.List aria-label="Navigation" className="flex-nowrap">
          {NAV_ITEMS.map((item) => (
            <SwitchTab
              key={item.key}
              id={item.key}
              className="w-auto min-w-20 flex-none whitespace-nowrap"
            >
              <PageIcon name={item.icon} size={14} className="mr-1" />
              {t(item.text)}
              <Tabs.Indicator />
            </SwitchTab>
          ))}
        </Tabs.List>
      </Tabs.ListContainer>
    </Tabs>
  );
}

export function AccountAvatar({ account }: { account: AccountInfo }) {
  const form = parseAvatar(account.avatar);
  if (form.kind === 'emoji')
    return (
      <Avatar size="sm">
        <Avatar.Fallback style={{ background: form.color, color: '#fff' }}>
          {form.emoji}
        </Avatar.Fallback>
      </Avatar>
    );
  return (
    <Avatar size="sm">
      {form.kind === 'image' && <Avatar.Image src={form.src} alt="" />}
      <Avatar.Fallback>{initials(account)}</Avatar.Fallback>
    </Avatar>
  );
}

export async function signOut(setAccount: (a: null) => void) {
  try {
    await syncFee();
    await resetStats();
  } catch (err) {
    console.error('sign out failed', err);
  }
  try {
    await clearStoredSession();
  } catch (err) {
    console.error('sign out failed', err);
  }
  setAccount(null);
}

// The avatar button's name: the initials it shows, then the whole name, so that the name one
// hears or speaks to pick the button starts with what one sees on it.
export function avatarLabel(account: AccountInfo): string {
  const name = account.name || String(account.id);
  const shown = parseAvatar(account.avatar).kind === 'emoji' ? '' : initials(account);
  return shown && shown !== name ? `${shown}, ${name}` : name;
}

function AvatarMenu({ t, account }: { t: TFunction; account: AccountInfo }) {
  const { setAccount } = useGlobal();
  const [open, setOpen] = useState(false);
  return (
    <>
      <Dropdown>
        <Button
          isIconOnly
          variant="ghost"
          size="sm"
          className="cursor-pointer rounded-full"
          aria-label={avatarLabel(account)}
        >
          <AccountAvatar account={account} />
        </Button>
        <Dropdown.Popover placement="bottom end">
          <Dropdown.Menu
            aria-label="account"
            onAction={(key) => {
              if (key === 'website') openUrl(WEBSITE_BASE).catch(() => {});
              if (key === 'signout') setOpen(true);
            }}
          >
            <Dropdown.Item id="website" textValue={t('common.site.website')}>
              <img
                src="/logo-animated.svg"
                width={16}
                height={16}
                alt=""
                aria-hidden="true"
                className="shrink-0"
              />
              <Label>{t('common.site.website')}</Label>
            </Dropdown.Item>
            <Separator />
            <Dropdown.Item id="signout" textValue={t('common.btn.sign_out')} variant="danger">
              <LogOut size={16} className="shrink-0 text-danger" />
              <Label>{t('common.btn.sign_out')}</Label>
            </Dropdown.Item>
          </Dropdown.Menu>
        </Dropdown.Popover>
      </Dropdown>
      <Modal.Backdrop isOpen={open} onOpenChange={setOpen} isDismissable variant="blur">
        <Modal.Container size="sm">
          <Modal.Dialog>
            <Modal.Header>
              <Modal.Heading>{t('common.btn.sign_out')}</Modal.Heading>
            </Modal.Header>
            <Modal.Body>{t('common.signOutConfirm')}</Modal.Body>
            <Modal.Footer>
              <Button variant="tertiary" onPress={() => setOpen(false)}>
                {t('common.btn.cancel')}
              </Button>
              <Button
                variant="danger"
                onPress={() => {
                  setOpen(false);
                  void signOut(setAccount);
                }}
              >
                {t('common.btn.sign_out')}
              </Button>
            </Modal.Footer>
          </Modal.Dialog>
        </Modal.Container>
      </Modal.Backdrop>
    </>
  );
}

export function AppHeader() {
  const { t } = useTranslation();
  const { account } = useGlobal();
  return (
    <header
      className={`sticky top-0 z-40 flex h-14 shrink-0 items-center gap-8 bg-background/80 px-4 backdrop-blur ${account ? 'border-b border-separator' : ''}`}
    >
      <div className="flex items-center gap-2">
        <img src="/logo-animated.svg" width={48} height={48} alt="" aria-hidden="true" />
        <span className="text-lg font-semibold">{t('common.site.name')}</span>
      </div>
      <div className="flex flex-1 justify-center">{account && <NavTabs t={t} />}</div>
      <div className="flex items-center gap-1">
        <ThemeMenu t={t} />
        <LanguageMenu t={t} />
        <RegionMenu t={t} />
        {account && <AvatarMenu t={t} account={account} />}
      </div>
    </header>
  );
}
