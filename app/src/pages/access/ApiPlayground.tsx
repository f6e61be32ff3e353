import { Button, Checkbox, Modal, Popover, Spinner, toast, Tooltip } from '@heroui/react';
import { Code, Copy, Pencil, Plus, Send, Trash2, TriangleAlert } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import EditorModule from 'react-simple-code-editor';
import { invoke } from '../../../bridge/bridge.js';
import { copyText } from '../../lib/copy';
import { highlightJson } from '../../lib/highlight';
import { normalizeList, PlatformApiClient } from '../../lib/platform';
import {
  baseUrl, categoryList, currentFormat, curlCommand, defaultBody, defaultPath, formatPath, groupModels, modelKey, plainResultText, pretty,
  requestHeaders, requestUrl, setBodyModel, SseCollector, throttle, type HeaderRow, type KeyModelEntry,
} from '../../lib/playground';
import { httpFetch } from '../../lib/plugins';
import { errorText } from '../../lib/useStatus';
import '../../components/jsonHighlight.css';

// The editor ships as CommonJS with an __esModule default; bundlers differ on which they hand out.
const Editor = ((EditorModule as unknown as { default?: typeof EditorModule }).default ?? EditorModule) as typeof EditorModule;

export interface PlaygroundKey {
  id?: number;
  access_key?: string;
  abilities?: unknown;
}

async function copyWithNotice(text: string, copied: string) {
  if (await copyText(text)) toast.success(copied);
  else toast.danger('Copy failed');
}

export function HeadersEditor({ headers, onChange }: { headers: HeaderRow[]; onChange(rows: HeaderRow[]): void }) {
  const { t } = useTranslation();
  const edit = (id: number, field: 'key' | 'value', value: string) => onChange(headers.map((r) => (r.id === id ? { ...r, [field]: value } : r)));
  return (
    <Popover>
      <Button isIconOnly size="sm" variant="ghost" aria-label={t('ai_key.playground.headers')}>
        <Pencil size={14} />
      </Button>
      <Popover.Content placement="bottom end" className="w-96">
        <Popover.Dialog className="flex flex-col gap-2 p-3" data-testid="headers-editor">
          <div className="flex items-center justify-between">
            <span className="text-sm font-medium">{t('ai_key.playground.headers')}</span>
            <Button isIconOnly size="sm" variant="ghost" aria-label={t('common.btn.add')} onPress={() => onChange([...headers, { id: Date.now(), key: '', value: '' }])}>
              <Plus size={14} />
            </Button>
          </div>
          {headers.length === 0 && <p className="text-sm text-muted">{t('ai_key.playground.no_headers')}</p>}
          {headers.map((row) => (
            <div key={row.id} className="flex items-center gap-2">
              <input className="min-w-0 flex-1 rounded-md border border-separator bg-surface px-2 py-1 text-sm" placeholder="Key" spellCheck={false} value={row.key} onChange={(e) => edit(row.id, 'key', e.target.value)} />
              <input className="min-w-0 flex-1 rounded-md border border-separator bg-surface px-2 py-1 text-sm" placeholder="Value" spellCheck={false} value={row.value} onChange={(e) => edit(row.id, 'value', e.target.value)} />
              <Button isIconOnly size="sm" variant="ghost" aria-label={t('common.btn.delete')} onPress={() => onChange(headers.filter((r) => r.id !== row.id))}>
                <Trash2 size={14} className="text-danger" />
              </Button>
            </div>
          ))}
        </Popover.Dialog>
      </Popover.Content>
    </Popover>
  );
}

const SELECT_CLASS = 'rounded-md border border-separator bg-surface px-2 py-1 text-sm disabled:opacity-50';

function PlaygroundPanel({ aiKey }: { aiKey: PlaygroundKey }) {
  const { t } = useTranslation();
  const [proxyAddr, setProxyAddr] = useState('');
  const [secret, setSecret] = useState('');
  const [models, setModels] = useState<KeyModelEntry[]>([]);
  const [chosenCategory, setChosenCategory] = useState<string | null>(null);
  const [chosenModel, setChosenModel] = useState<string | null>(null);
  const [customPath, setCustomPath] = useState<string | null>(null);
  const [addFilters, setAddFilters] = useState(false);
  const [editedBody, setEditedBody] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [headers, setHeaders] = useState<HeaderRow[]>([]);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    invoke<{ proxy_addr?: string }>('get_status')
      .then((s) => alive.current && typeof s?.proxy_addr === 'string' && setProxyAddr(s.proxy_addr))
      .catch(() => {});
    if (aiKey.id !== undefined && aiKey.id !== null) {
      PlatformApiClient.get(`/v1/ai-key/${aiKey.id}/models`)
        .then((reply) => alive.current && setModels(normalizeList<KeyModelEntry>(reply)))
        .catch(() => {});
      invoke<string>('ai_key_secret', { id: aiKey.id })
        .then((s) => alive.current && typeof s === 'string' && setSecret(s))
        .catch(() => {});
    }
    return () => {
      alive.current = false;
    };
  }, [aiKey.id]);

  const categories = useMemo(() => categoryList(models, aiKey.abilities), [models, aiKey.abilities]);
  const category = chosenCategory ?? categories[0] ?? '';
  const groups = useMemo(() => groupModels(models, category), [models, category]);
  const grouped = groups.flatMap((g) => g.models);
  const model = grouped.find((m) => modelKey(m) === chosenModel) ?? grouped[0] ?? null;
  const format = currentFormat(model);
  const path = customPath ?? defaultPath(formatPath(model, format), category);
  const base = baseUrl({ proxyAddr, addFilters, providerId: model?.provider_id, category, format });
  const url = requestUrl(base, path);
  const credential = secret !== '' ? secret : (aiKey.access_key ?? '');
  const body =
    editedBody ??
    pretty(
      defaultBody(category, model?.code ?? '', {
        message: t('ai_key.playground.default_message'),
        image: t('ai_key.playground.default_image_prompt'),
        tts: t('ai_key.playground.default_tts_input'),
        video: t('ai_key.playground.default_video_prompt'),
        embedding: t('ai_key.playground.default_embedding_input'),
      }),
    );
  const canSend = category !== '' && model !== null;

  const chooseCategory = (c: string) => {
    setChosenCategory(c);
    setChosenModel(null);
    setCustomPath(null);
    setEditedBody(null);
  };
  const chooseModel = (key: string) => {
    setChosenModel(key);
    setCustomPath(null);
    if (editedBody !== null) {
      const next = grouped.find((m) => modelKey(m) === key) ?? models.find((m) => modelKey(m) === key || String(m.id) === key);
      setEditedBody(setBodyModel(editedBody, next?.code));
    }
  };
  const formatBody = () => {
    try {
      setEditedBody(pretty(JSON.parse(body)));
    } catch (err) {
      toast.warning(err instanceof Error && err.message ? err.message : t('ai_key.playground.invalid_json'));
    }
  };

  const send = async () => {
    setSending(true);
    setResult(null);
    const show = (text: string) => alive.current && setResult(text);
    try {
      const res = await httpFetch(url, { method: 'POST', headers: requestHeaders(credential, headers), body });
      if ((res.headers.get('content-type') ?? '').includes('text/event-stream')) {
        show('');
        const collector = new SseCollector();
        const due = throttle(150);
        for await (const chunk of res.chunks()) {
          collector.push(chunk);
          if (due()) show(collector.text);
        }
        show(collector.text);
      } else {
        show(plainResultText(await res.text()));
      }
    } catch (err) {
      show(errorText(err));
    } finally {
      if (alive.current) setSending(false);
    }
  };

  const copyCommand = () => void copyWithNotice(curlCommand(url, credential, headers, body), t('common.btn.copied'));
  const shown = result ?? (sending ? '...' : '');

  return (
    <>
      <Modal.Body className="flex flex-col gap-2" data-testid="playground">
        <div className="flex items-center gap-1 text-sm font-medium">
          {t('ai_key.playground.headers')}
          {headers.length > 0 && ` (${headers.length})`}
          <HeadersEditor headers={headers} onChange={setHeaders} />
        </div>
        <div className="flex items-center gap-1 text-sm font-medium">
          {t('ai_key.playground.request_body')}
          <Tooltip delay={0}>
            <Button isIconOnly size="sm" variant="ghost" aria-label={t('ai_key.playground.format')} onPress={formatBody}>
              <Code size={14} />
            </Button>
            <Tooltip.Content>{t('ai_key.playground.format')}</Tooltip.Content>
          </Tooltip>
        </div>
        <div className="json-code overflow-auto rounded-md border border-separator" style={{ height: '25vh', minHeight: '8rem' }}>
          <Editor
            value={body}
            onValueChange={setEditedBody}
            highlight={highlightJson}
            placeholder="// JSON body"
            padding={8}
            textareaId="playground-body"
            textareaClassName="outline-none"
            className="font-mono text-xs"
            style={{ minHeight: '100%' }}
          />
        </div>
        <div className="flex items-center gap-1 text-sm font-medium">
          {t('ai_key.playground.response')}
          <Button isIconOnly size="sm" variant="ghost" aria-label={t('common.btn.copy')} isDisabled={!result} onPress={() => void copyWithNotice(result ?? '', t('common.btn.copied'))}>
            <Copy size={14} />
          </Button>
        </div>
        <pre
          className="json-code overflow-auto whitespace-pre-wrap break-words rounded-md border border-separator p-2 font-mono text-xs"
          style={{ height: '10vh', minHeight: '5rem' }}
          data-testid="playground-result"
          // highlightJson escapes all text it is given
          dangerouslySetInnerHTML={{ __html: shown === '...' ? '...' : highlightJson(shown) }}
        />
        <div className="flex items-center gap-2 text-sm font-medium">
          {t('ai_key.playground.curl')}
          <Checkbox isSelected={addFilters} onChange={setAddFilters}>
            <Checkbox.Content className="flex items-center gap-1 text-xs font-normal">
              <Checkbox.Control>
                <Checkbox.Indicator />
              </Checkbox.Control>
              {t('ai_key.playground.add_filters')}
            </Checkbox.Content>
          </Checkbox>
          <Button isIconOnly size="sm" variant="ghost" aria-label="curl" onPress={copyCommand} data-testid="copy-command">
            <Copy size={14} />
          </Button>
        </div>
        <div className="flex items-center rounded-md border border-separator font-mono text-xs">
          <span className="max-w-[60%] select-all truncate px-2 py-1 text-muted" data-testid="playground-base-url">
            {base}
          </span>
          <input
            className="min-w-0 flex-1 bg-transparent py-1 pr-2 outline-none"
            aria-label="path"
            placeholder="/v1/chat/completions"
            spellCheck={false}
            value={path}
            onChange={(e) => setCustomPath(e.target.value)}
            data-testid="playground-path"
          />
        </div>
      </Modal.Body>
      <Modal.Footer className="flex items-center justify-between">
        <div className="flex items-center gap-2">
          {categories.length > 0 && (
            <select aria-label={t('ai_key.playground.select_category')} className={SELECT_CLASS} value={category} onChange={(e) => chooseCategory(e.target.value)} data-testid="playground-category">
              {categories.map((c) => (
                <option key={c} value={c}>
                  {t(`common.option.category.${c}`, c)}
                </option>
              ))}
            </select>
          )}
          <select
            aria-label={t('ai_key.playground.select_model')}
            className={SELECT_CLASS}
            value={model ? modelKey(model) : ''}
            disabled={category === '' || groups.length === 0}
            onChange={(e) => chooseModel(e.target.value)}
            data-testid="playground-model"
          >
            {!model && <option value="">{t('ai_key.playground.select_model')}</option>}
            {groups.map((g) => (
              <optgroup key={g.providerId} label={`${g.providerName || `#${g.providerId}`}${g.providerFormat ? ` (${g.providerFormat.toUpperCase()})` : ''}`}>
                {g.models.map((m) => (
                  <option key={modelKey(m)} value={modelKey(m)}>
                    {m.code}
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
        </div>
        <div className="flex items-center gap-2">
          {categories.length === 0 && (
            <Tooltip delay={0}>
              <Button isIconOnly size="sm" variant="ghost" aria-label={t('ai_key.playground.no_ability')}>
                <TriangleAlert size={16} className="text-danger" />
              </Button>
              <Tooltip.Content>{t('ai_key.playground.no_ability')}</Tooltip.Content>
            </Tooltip>
          )}
          <Button variant="primary" isDisabled={!canSend || sending} onPress={() => void send()} data-testid="playground-send">
            {sending ? <Spinner size="sm" color="current" /> : <Send size={14} />}
            {t('ai_key.playground.send')}
          </Button>
        </div>
      </Modal.Footer>
    </>
  );
}

export function ApiPlayground({ aiKey }: { aiKey: PlaygroundKey }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <>
      <Tooltip delay={0}>
        <Button isIconOnly size="sm" variant="ghost" aria-label={t('ai_key.play')} onPress={() => setOpen(true)} data-testid="playground-open">
          <Send size={16} />
        </Button>
        <Tooltip.Content>{t('ai_key.play')}</Tooltip.Content>
      </Tooltip>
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
