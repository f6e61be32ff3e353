import { Button, Checkbox, Modal, Popover, Spinner, toast } from '@heroui/react';
import { Code, Copy, Pencil, Plus, Send, Trash2, TriangleAlert } from 'lucide-react';
import { useMemo, useRef, useState, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import EditorModule from 'react-simple-code-editor';
import { IconButton } from '../../components/IconButton';
import { ResponseBox } from '../../components/ResponseBox';
import { usePlayground, type Playground, type PlaygroundKey } from '../../hooks/usePlayground';
import { copyText } from '../../lib/copy';
import { highlightJson } from '../../lib/highlight';
import {
  curlCommand,
  modelKey,
  PICKER_LIMIT,
  shownCategories,
  shownGroups,
  type HeaderRow,
} from '../../lib/playground';
import '../../components/jsonHighlight.css';

export type { PlaygroundKey };

// The editor ships as CommonJS with an __esModule default; bundlers differ on which they hand out.
const Editor = ((EditorModule as unknown as { default?: typeof EditorModule }).default ??
  EditorModule) as typeof EditorModule;

async function copyWithNotice(text: string, copied: string) {
  if (await copyText(text)) toast.success(copied);
  else toast.danger('Copy failed');
}

const INPUT_CLASS =
  'min-w-0 flex-1 rounded-md border border-separator bg-surface px-2 py-1 text-sm';
const FILTER_CLASS = 'w-24 min-w-0 rounded-md border border-separator bg-surface px-2 py-1 text-sm';
const SELECT_CLASS =
  'max-w-56 rounded-md border border-separator bg-surface px-2 py-1 text-sm disabled:opacity-50';

export function HeadersEditor({
  headers,
  onChange,
}: {
  headers: HeaderRow[];
  onChange(rows: HeaderRow[]): void;
}) {
  const { t } = useTranslation();
  const edit = (id: number, field: 'key' | 'value', value: string) =>
    onChange(headers.map((r) => (r.id === id ? { ...r, [field]: value } : r)));
  return (
    <Popover>
      <Button isIconOnly size="sm" variant="ghost" aria-label={t('ai_key.playground.headers')}>
        <Pencil size={14} />
      </Button>
      <Popover.Content placement="bottom end" className="w-96">
        <Popover.Dialog className="flex flex-col gap-2 p-3" data-testid="headers-editor">
          <div className="flex items-center justify-between">
            <span className="text-sm font-medium">{t('ai_key.playground.headers')}</span>
            <Button
              isIconOnly
              size="sm"
              variant="ghost"
              aria-label={t('common.btn.add')}
              onPress={() => onChange([...headers, { id: Date.now(), key: '', value: '' }])}
            >
              <Plus size={14} />
            </Button>
          </div>
          {headers.length === 0 && (
            <p className="text-sm text-muted">{t('ai_key.playground.no_headers')}</p>
          )}
          {headers.map((row) => (
            <div key={row.id} className="flex items-center gap-2">
              <input
                className={INPUT_CLASS}
                placeholder="Key"
                spellCheck={false}
                value={row.key}
                onChange={(e) => edit(row.id, 'key', e.target.value)}
              />
              <input
                className={INPUT_CLASS}
                placeholder="Value"
                spellCheck={false}
                value={row.value}
                onChange={(e) => edit(row.id, 'value', e.target.value)}
              />
              <Button
                isIconOnly
                size="sm"
                variant="ghost"
                aria-label={t('common.btn.delete')}
                onPress={() => onChange(headers.filter((r) => r.id !== row.id))}
              >
                <Trash2 size={14} className="text-danger" />
              </Button>
            </div>
          ))}
        </Popover.Dialog>
      </Popover.Content>
    </Popover>
  );
}

function BodyEditor({ p }: { p: Playground }) {
  const { t } = useTranslation();
  return (
    <>
      <div className="flex items-center gap-1 text-sm font-medium">
        {t('ai_key.playground.request_body')}
        <IconButton
          icon={<Code size={14} />}
          label={t('ai_key.playground.format')}
          onPress={p.formatBody}
        />
      </div>
      <div
        className="json-code overflow-auto rounded-md border border-separator"
        style={{ height: '25vh', minHeight: '8rem' }}
      >
        <Editor
          value={p.body}
          onValueChange={p.setEditedBody}
          highlight={highlightJson}
          placeholder="// JSON body"
          padding={8}
          textareaId="playground-body"
          textareaClassName="outline-none"
          className="font-mono text-xs"
          style={{ minHeight: '100%' }}
        />
      </div>
    </>
  );
}

function Response({ p, box }: { p: Playground; box: RefObject<HTMLPreElement | null> }) {
  const { t } = useTranslation();
  return (
    <>
      <div className="flex items-center gap-1 text-sm font-medium">
        {t('ai_key.playground.response')}
        <Button
          isIconOnly
          size="sm"
          variant="ghost"
          aria-label={t('common.btn.copy')}
          isDisabled={!p.result}
          onPress={() => void copyWithNotice(p.result ?? '', t('common.btn.copied'))}
        >
          <Copy size={14} />
        </Button>
      </div>
      <ResponseBox text={p.result} sending={p.sending} ref={box} />
    </>
  );
}

// The command line to copy, with the filter segment switch, the base URL and the path field.
function CommandLine({ p }: { p: Playground }) {
  const { t } = useTranslation();
  const copyCommand = () =>
    void copyWithNotice(
      curlCommand(p.url, p.credential, p.headers, p.body),
      t('common.btn.copied'),
    );
  return (
    <>
      <div className="flex items-center gap-2 text-sm font-medium">
        {t('ai_key.playground.curl')}
        <Checkbox isSelected={p.addFilters} onChange={p.setAddFilters}>
          <Checkbox.Content className="flex items-center gap-1 text-xs font-normal">
            {/* The dialog's own colour would hide the box: it gets a border of its own. */}
            <Checkbox.Control className="border border-muted">
              <Checkbox.Indicator />
            </Checkbox.Control>
            {t('ai_key.playground.add_filters')}
          </Checkbox.Content>
        </Checkbox>
        <Button
          isIconOnly
          size="sm"
          variant="ghost"
          aria-label="curl"
          onPress={copyCommand}
          data-testid="copy-command"
        >
          <Copy size={14} />
        </Button>
      </div>
      <div className="flex items-center rounded-md border border-separator font-mono text-xs">
        <span
          className="max-w-[60%] select-all truncate px-2 py-1 text-muted"
          data-testid="playground-base-url"
          title={p.base}
        >
          {p.base}
        </span>
        <input
          className="min-w-0 flex-1 bg-transparent py-1 pr-2 outline-none"
          aria-label="path"
          placeholder="/v1/chat/completions"
          spellCheck={false}
          value={p.path}
          onChange={(e) => p.setCustomPath(e.target.value)}
          data-testid="playground-path"
        />
      </div>
    </>
  );
}

// A long list gets a filter box in front of its picker (see PICKER_LIMIT).
function PickerFilter({
  value,
  onChange,
  label,
  testId,
}: {
  value: string;
  onChange(text: string): void;
  label: string;
  testId: string;
}) {
  const { t } = useTranslation();
  return (
    <input
      type="search"
      className={FILTER_CLASS}
      aria-label={`${t('common.label.search_placeholder')}: ${label}`}
      placeholder={t('common.label.search_placeholder')}
      spellCheck={false}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      data-testid={testId}
    />
  );
}

function ModelPickers({ p }: { p: Playground }) {
  const { t } = useTranslation();
  const [categoryFilter, setCategoryFilter] = useState('');
  const [modelFilter, setModelFilter] = useState('');
  const categoryLabel = (c: string) => t(`common.option.category.${c}`, c);
  const categories = useMemo(
    () =>
      shownCategories(p.categories, categoryFilter, p.category, (c) =>
        t(`common.option.category.${c}`, c),
      ),
    [p.categories, categoryFilter, p.category, t],
  );
  const modelCount = useMemo(() => p.groups.reduce((n, g) => n + g.models.length, 0), [p.groups]);
  const groups = useMemo(
    () => shownGroups(p.groups, modelFilter, p.model),
    [p.groups, modelFilter, p.model],
  );
  return (
    <div className="flex min-w-0 items-center gap-2">
      {p.categories.length > PICKER_LIMIT && (
        <PickerFilter
          value={categoryFilter}
          onChange={setCategoryFilter}
          label={t('ai_key.playground.select_category')}
          testId="playground-category-filter"
        />
      )}
      {p.categories.length > 0 && (
        <select
          aria-label={t('ai_key.playground.select_category')}
          className={SELECT_CLASS}
          value={p.category}
          onChange={(e) => p.chooseCategory(e.target.value)}
          data-testid="playground-category"
        >
          {categories.map((c) => (
            <option key={c} value={c}>
              {categoryLabel(c)}
            </option>
          ))}
        </select>
      )}
      {modelCount > PICKER_LIMIT && (
        <PickerFilter
          value={modelFilter}
          onChange={setModelFilter}
          label={t('ai_key.playground.select_model')}
          testId="playground-model-filter"
        />
      )}
      <select
        aria-label={t('ai_key.playground.select_model')}
        className={SELECT_CLASS}
        value={p.model ? modelKey(p.model) : ''}
        disabled={p.category === '' || p.groups.length === 0}
        onChange={(e) => p.chooseModel(e.target.value)}
        data-testid="playground-model"
      >
        {!p.model && <option value="">{t('ai_key.playground.select_model')}</option>}
        {groups.map((g) => (
          <optgroup
            key={g.providerId}
            label={`${g.providerName || `#${g.providerId}`}${g.providerFormat ? ` (${g.providerFormat.toUpperCase()})` : ''}`}
          >
            {g.models.map((m) => (
              <option key={modelKey(m)} value={modelKey(m)}>
                {m.code}
              </option>
            ))}
          </optgroup>
        ))}
      </select>
    </div>
  );
}

function SendRow({ p, onSend }: { p: Playground; onSend(): void }) {
  const { t } = useTranslation();
  return (
    <div className="flex shrink-0 items-center gap-2">
      {p.categories.length === 0 && (
        <IconButton
          icon={<TriangleAlert size={16} className="text-danger" />}
          label={t('ai_key.playground.no_ability')}
        />
      )}
      <Button
        variant="primary"
        isDisabled={!p.canSend || p.sending}
        onPress={onSend}
        data-testid="playground-send"
      >
        {p.sending ? <Spinner size="sm" color="current" /> : <Send size={14} />}
        {t('ai_key.playground.send')}
      </Button>
    </div>
  );
}

function PlaygroundPanel({ aiKey }: { aiKey: PlaygroundKey }) {
  const { t } = useTranslation();
  const p = usePlayground(aiKey);
  const result = useRef<HTMLPreElement>(null);
  // The button is disabled while it sends, which would drop the focus to the page's body, out of
  // the dialog and out of reach of its Escape: the focus goes first to where the answer shows.
  const send = () => {
    result.current?.focus();
    void p.send();
  };
  return (
    <>
      <Modal.Body className="flex flex-col gap-2" data-testid="playground">
        <div className="flex items-center gap-1 text-sm font-medium">
          {t('ai_key.playground.headers')}
          {p.headers.length > 0 && ` (${p.headers.length})`}
          <HeadersEditor headers={p.headers} onChange={p.setHeaders} />
        </div>
        <BodyEditor p={p} />
        <Response p={p} box={result} />
        <CommandLine p={p} />
      </Modal.Body>
      <Modal.Footer className="flex items-center justify-between gap-2">
        <ModelPickers p={p} />
        <SendRow p={p} onSend={send} />
      </Modal.Footer>
    </>
  );
}

export function ApiPlayground({ aiKey }: { aiKey: PlaygroundKey }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <>
      <IconButton
        icon={<Send size={16} />}
        label={t('ai_key.play')}
        onPress={() => setOpen(true)}
        testId="playground-open"
      />
      <Modal.Backdrop isOpen={open} onOpenChange={setOpen} isDismissable={false}>
        <Modal.Container size="lg">
          <Modal.Dialog className="w-[48rem] max-w-full">
            <Modal.CloseTrigger />
            <Modal.Header>
              <Modal.Heading>{t('ai_key.play_title')}</Modal.Heading>
              <p className="text-xs text-muted">{t('ai_key.play_tip')}</p>
            </Modal.Header>
            {open && <PlaygroundPanel aiKey={aiKey} />}
          </Modal.Dialog>
        </Modal.Container>
      </Modal.Backdrop>
    </>
  );
}
