import { SearchField, Tabs } from '@heroui/react';
import { useTranslation } from 'react-i18next';
import { SwitchTab } from '../SwitchTab';

// A row of filter tabs with the search field on its right.
export function FilterRow<K extends string>(props: {
  label: string;
  tabs: { id: K; text: string }[];
  selected: K;
  onSelect(id: K): void;
  search: string;
  onSearch(text: string): void;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center justify-between gap-4">
      <Tabs selectedKey={props.selected} onSelectionChange={(k) => props.onSelect(k as K)}>
        <Tabs.ListContainer>
          <Tabs.List aria-label={props.label}>
            {props.tabs.map((tab) => (
              <SwitchTab key={tab.id} id={tab.id} className="whitespace-nowrap">
                {tab.text}
                <Tabs.Indicator />
              </SwitchTab>
            ))}
          </Tabs.List>
        </Tabs.ListContainer>
      </Tabs>
      <SearchField
        aria-label={t('common.label.search_placeholder', '搜索')}
        value={props.search}
        onChange={props.onSearch}
        className="w-64"
      >
        <SearchField.Group>
          <SearchField.SearchIcon />
          <SearchField.Input placeholder={t('common.label.search_placeholder', '搜索...')} />
          <SearchField.ClearButton />
        </SearchField.Group>
      </SearchField>
    </div>
  );
}
