import { toast } from '@heroui/react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { sendToGateway } from '../api/gateway';
import { keyModels, keySecret } from '../api/keys';
import { getStatus } from '../api/program';
import { errorText } from '../api/shape';
import {
  baseUrl,
  categoryList,
  currentFormat,
  defaultBody,
  defaultPath,
  formatPath,
  groupModels,
  modelKey,
  pretty,
  requestHeaders,
  requestUrl,
  setBodyModel,
  type HeaderRow,
  type KeyModelEntry,
} from '../lib/playground';

export interface PlaygroundKey {
  id?: number;
  access_key?: string;
  abilities?: unknown;
}

// What the playground needs when it opens (gateway address, the key's models and secret), each
// asked once and ignored when it fails.
function usePlaygroundSources(id: number | undefined) {
  const [proxyAddr, setProxyAddr] = useState('');
  const [secret, setSecret] = useState('');
  const [models, setModels] = useState<KeyModelEntry[]>([]);
  useEffect(() => {
    let alive = true;
    getStatus()
      .then((s) => alive && setProxyAddr(s.proxy_addr))
      .catch(() => {});
    if (id !== undefined) {
      keyModels(id)
        .then((list) => alive && setModels(list))
        .catch(() => {});
      keySecret(id)
        .then((s) => alive && setSecret(s))
        .catch(() => {});
    }
    return () => {
      alive = false;
    };
  }, [id]);
  return { proxyAddr, secret, models };
}

// The playground's state, what follows from it, and its actions.
export function usePlayground(aiKey: PlaygroundKey) {
  const { t } = useTranslation();
  const { proxyAddr, secret, models } = usePlaygroundSources(aiKey.id);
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
    return () => {
      alive.current = false;
    };
  }, []);

  const categories = useMemo(
    () => categoryList(models, aiKey.abilities),
    [models, aiKey.abilities],
  );
  const category = chosenCategory ?? categories[0] ?? '';
  const groups = useMemo(() => groupModels(models, category), [models, category]);
  // Worked out once per list and choice: a key may reach thousands of models.
  const grouped = useMemo(() => groups.flatMap((g) => g.models), [groups]);
  const model = useMemo(
    () =>
      (chosenModel === null ? undefined : grouped.find((m) => modelKey(m) === chosenModel)) ??
      grouped[0] ??
      null,
    [grouped, chosenModel],
  );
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
      const next =
        grouped.find((m) => modelKey(m) === key) ??
        models.find((m) => modelKey(m) === key || String(m.id) === key);
      setEditedBody(setBodyModel(editedBody, next?.code));
    }
  };
  const formatBody = () => {
    try {
      setEditedBody(pretty(JSON.parse(body)));
    } catch (err) {
      toast.warning(
        err instanceof Error && err.message ? err.message : t('ai_key.playground.invalid_json'),
      );
    }
  };
  const send = async () => {
    setSending(true);
    setResult(null);
    const show = (text: string) => alive.current && setResult(text);
    try {
      await sendToGateway(url, requestHeaders(credential, headers), body, show);
    } catch (err) {
      show(errorText(err));
    } finally {
      if (alive.current) setSending(false);
    }
  };

  return {
    categories,
    category,
    groups,
    model,
    path,
    base,
    url,
    credential,
    body,
    headers,
    addFilters,
    result,
    sending,
    canSend: category !== '' && model !== null,
    setHeaders,
    setAddFilters,
    setCustomPath,
    setEditedBody,
    chooseCategory,
    chooseModel,
    formatBody,
    send,
  };
}

export type Playground = ReturnType<typeof usePlayground>;
