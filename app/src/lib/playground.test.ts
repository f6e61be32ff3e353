import { describe, expect, test } from 'vitest';
import { highlightJson } from './highlight';
import {
  baseUrl,
  categoryList,
  currentFormat,
  curlCommand,
  defaultBody,
  defaultPath,
  extractSseText,
  formatPath,
  groupModels,
  modelKey,
  PICKER_LIMIT,
  plainResultText,
  requestHeaders,
  requestUrl,
  setBodyModel,
  shownCategories,
  shownGroups,
  SseCollector,
  throttle,
  type KeyModelEntry,
} from './playground';

const models: KeyModelEntry[] = [
  {
    id: 1,
    code: 'gpt-x',
    category: 'chat',
    provider_id: 12,
    provider_name: 'P12',
    format: 'openai',
  },
  { id: 2, code: 'img', category: 'image', provider_id: 12, provider_name: 'P12' },
  { id: 3, code: 'any', provider_id: 5, provider_name: 'P5', provider_format: 'gemini' },
  { id: 4, code: 'c2', category: 'chat', provider_name: 'Own' },
];

describe('model choice', () => {
  test('model keys use 0 for missing ids and an empty code', () => {
    expect(modelKey(models[0])).toBe('12_1_gpt-x');
    expect(modelKey({ id: 9 })).toBe('0_9_');
  });

  test('categories come from the models, else from the key abilities', () => {
    expect(categoryList(models, ['x'])).toEqual(['chat', 'image']);
    expect(categoryList([], ['tts', '', 'tts', 3, 'chat'])).toEqual(['tts', 'chat']);
    expect(categoryList([], 'chat')).toEqual([]);
    expect(categoryList([{ id: 1 }], ['chat'])).toEqual([]);
  });

  test('groups hold the category models and those without one, by provider in answer order', () => {
    const groups = groupModels(models, 'chat');
    expect(
      groups.map((g) => [
        g.providerId,
        g.providerName,
        g.providerFormat,
        g.models.map((m) => m.id),
      ]),
    ).toEqual([
      [12, 'P12', 'openai', [1]],
      [5, 'P5', 'gemini', [3]],
      [0, 'Own', '', [4]],
    ]);
    expect(groupModels(models, '')).toEqual([]);
  });

  // A long picker: the first PICKER_LIMIT entries holding the filter text, and the chosen one.
  const cats = Array.from({ length: 1000 }, (_, i) => `cat${i}`);
  const labels: Record<string, string> = { cat7: 'Seven', cat900: 'Nine hundred' };
  test.each([
    ['', 'cat0', cats.slice(0, PICKER_LIMIT)],
    ['  CAT99 ', 'cat0', ['cat0', 'cat99', ...cats.slice(990)]],
    ['cat99', 'cat500', ['cat99', 'cat500', ...cats.slice(990)]],
    ['seven', 'cat0', ['cat0', 'cat7']],
    ['hundred', 'cat999', ['cat900', 'cat999']],
    ['none', 'cat3', ['cat3']],
    ['', 'cat999', [...cats.slice(0, PICKER_LIMIT), 'cat999']],
  ])('categories filtered by %j, cat chosen %s', (filter, chosen, want) => {
    expect(shownCategories(cats, filter, chosen, (c) => labels[c] ?? c)).toEqual(want);
  });

  const many: KeyModelEntry[] = Array.from({ length: 10000 }, (_, i) => ({
    id: i + 1,
    code: `m${i}`,
    category: 'chat',
    provider_id: i % 3,
  }));
  const manyGroups = groupModels(many, 'chat');
  test.each([
    ['', 0, PICKER_LIMIT, [0]],
    ['M9999', 0, 2, [0]],
    ['m9999', 9998, 2, [0, 2]],
    ['m123', 5000, 12, [0, 1, 2]],
    ['nothing', 42, 1, [0]],
  ])('models filtered by %j, model %d chosen: %d shown', (filter, chosen, count, providers) => {
    const shown = shownGroups(manyGroups, filter, many[chosen]);
    const codes = shown.flatMap((g) => g.models.map((m) => m.code ?? ''));
    expect(codes).toHaveLength(count);
    expect(codes).toContain(many[chosen].code);
    expect(codes.every((c) => c === many[chosen].code || c.includes(filter.toLowerCase()))).toBe(
      true,
    );
    expect(shown.map((g) => g.providerId)).toEqual(providers);
  });

  test.each([
    [null, 'openai', ''],
    [
      { path: { '/v1/messages': 'anthropic', '/v1/chat/completions': 'openai' }, format: 'openai' },
      'anthropic',
      '/v1/messages',
    ],
    [{ path: '{"v1/messages":"anthropic"}' }, 'anthropic', 'v1/messages'],
    [{ path: '{broken', format: 'gemini' }, 'gemini', ''],
    [{ path: ['  ', ' ollama '] }, 'ollama', ''],
    [{ path: { '/a': '' }, provider_format: 'native' }, 'native', ''],
    [{ path: 7 }, 'openai', ''],
  ])('format and path of %j', (model, format, path) => {
    expect(currentFormat(model as KeyModelEntry)).toBe(format);
    expect(formatPath(model as KeyModelEntry, format)).toBe(path);
  });

  test.each([
    ['v1/messages', 'chat', '/v1/messages'],
    ['', 'image', '/v1/images/generations'],
    ['', 'audio', '/v1/audio/transcriptions'],
    ['', 'tts', '/v1/audio/speech'],
    ['', 'video', '/v1/videos/generations'],
    ['', 'embedding', '/v1/embeddings'],
    ['', 'rerank', '/v1/chat/completions'],
    ['', '', '/v1/chat/completions'],
  ])('default path of %j in %j', (fmtPath, category, want) => {
    expect(defaultPath(fmtPath, category)).toBe(want);
  });

  test.each([
    [
      {
        proxyAddr: '0.0.0.0:8309',
        addFilters: false,
        providerId: 12,
        category: 'chat',
        format: 'openai',
      },
      'http://127.0.0.1:8309',
    ],
    [
      { proxyAddr: '', addFilters: true, providerId: 12, category: 'chat', format: 'openai' },
      'http://127.0.0.1:8309/p_12-c_chat-f_openai',
    ],
    [
      {
        proxyAddr: '127.0.0.1:9',
        addFilters: true,
        providerId: 0,
        category: 'chat',
        format: 'openai',
      },
      'http://127.0.0.1:9/c_chat-f_openai',
    ],
  ])('base URL %j', (input, want) => {
    expect(baseUrl(input)).toBe(want);
  });

  test.each([
    [' v1/embeddings ', 'http://h/v1/embeddings'],
    ['', 'http://h/'],
    ['/x', 'http://h/x'],
  ])('request URL of path %j', (path, want) => {
    expect(requestUrl('http://h', path)).toBe(want);
  });
});

describe('bodies', () => {
  const texts = { message: 'hi', image: 'cat', tts: 'say', video: 'run', embedding: 'vec' };
  test.each([
    [
      'chat',
      '{"model":"m","messages":[{"role":"user","content":"hi"}],"thinking":{"type":"disabled"},"reasoning_effort":"low","stream":false}',
    ],
    ['image', '{"model":"m","prompt":"cat","n":1,"size":"1024x1024"}'],
    ['audio', '{"model":"m","file":"file-xxx"}'],
    ['tts', '{"model":"m","input":"say","voice":"alloy"}'],
    ['video', '{"model":"m","prompt":"run"}'],
    ['embedding', '{"model":"m","input":"vec"}'],
    ['other', '{"model":"m","messages":[{"role":"user","content":"hi"}]}'],
  ])('default body of %s', (category, want) => {
    expect(JSON.stringify(defaultBody(category, 'm', texts))).toBe(want);
  });

  test.each([
    ['{"model":"a","x":[1]}', 'b', '{\n  "model": "b",\n  "x": [\n    1\n  ]\n}'],
    ['{"x":1}', 'b', '{\n  "x": 1,\n  "model": "b"\n}'],
    ['{"model":', 'b', '{"model":'],
    ['[1]', 'b', '[1]'],
    ['{"model":"a"}', undefined, '{"model":"a"}'],
  ])('setBodyModel(%j, %j)', (body, code, want) => {
    expect(setBodyModel(body, code)).toBe(want);
  });
});

test('headers: fixed first, a same-spelled row replaces in place, blank keys skipped, keys trimmed', () => {
  expect(
    requestHeaders('sk', [
      { id: 1, key: ' X-A ', value: ' 1 ' },
      { id: 2, key: '   ', value: 'skip' },
      { id: 3, key: 'Content-Type', value: 'text/plain' },
      { id: 4, key: 'content-type', value: 'other' },
      { id: 5, key: 'X-A', value: '2' },
    ]),
  ).toEqual([
    ['Authorization', 'Bearer sk'],
    ['Content-Type', 'text/plain'],
    ['X-A', '2'],
    ['content-type', 'other'],
  ]);
});

describe('answers', () => {
  test.each([
    ['{"choices":[{"delta":{"reasoning_content":"a","content":"b"}}]}', 'ab'],
    ['{"choices":[{"delta":{}}]}', ''],
    ['{"choices":[{"delta":{"content":null}}]}', ''],
    ['{"type":"content_block_delta","delta":{"text":"t"}}', 't'],
    ['{"type":"content_block_delta","delta":{}}', ''],
    ['{"type":"message_start","delta":{"text":"no"}}', ''],
    ['{"type":"message_delta"}', ''],
    ['{"delta":{"text":""}}', ''],
    ['{"delta":{"reasoning":"r"}}', 'r'],
    ['{"content_block":{"text":"cb"}}', 'cb'],
    ['{"type":"ping","delta":{"other":1}}', null],
    ['not json', null],
    ['null', null],
  ])('extractSseText(%s)', (payload, want) => {
    expect(extractSseText(payload)).toBe(want);
  });

  test('stream collector: split events, split characters, DONE, names without data, raw payloads, an unfinished rest', () => {
    const c = new SseCollector();
    const bytes = new TextEncoder().encode(
      'data: {"choices":[{"delta":{"content":"hé"}}]}\n\nevent: ping\n\ndata: [DONE]\n\ndata:   \n\nevent: x\ndata: raw\n\ndata: {"choices":[{"delta":{"content":"lost"}}]}',
    );
    const cut = bytes.indexOf(0xc3) + 1; // between the two bytes of é
    expect(cut).toBeGreaterThan(1);
    c.push(bytes.slice(0, cut));
    expect(c.text).toBe('');
    c.push(bytes.slice(cut));
    expect(c.text).toBe('héraw\n\n');
  });

  test('refreshes at most every 150 ms after the first, and always when forced', () => {
    let now = 1000;
    const due = throttle(150, () => now);
    expect(due()).toBe(true);
    now += 100;
    expect(due()).toBe(false);
    now += 50;
    expect(due()).toBe(true);
    now += 1;
    expect(due(true)).toBe(true);
  });

  test.each([
    ['{"status":1,"body":{"a":1}}', '{\n  "a": 1\n}'],
    ['{"status":1,"body":""}', '{\n  "status": 1,\n  "body": ""\n}'],
    ['{"body":0}', '{\n  "body": 0\n}'],
    ['{"body":false}', '{\n  "body": false\n}'],
    ['{"body":"text"}', '"text"'],
    ['[1,2]', '[\n  1,\n  2\n]'],
    ['', ''],
    ['<html>', '<html>'],
  ])('plain answer %j', (raw, want) => {
    expect(plainResultText(raw)).toBe(want);
  });
});

test('the command line in ordinary text', () => {
  expect(
    curlCommand(
      'http://127.0.0.1:8309/v1/chat/completions',
      'sk-1',
      [
        { id: 1, key: 'X-Trace', value: 'abc' },
        { id: 2, key: ' ', value: 'n' },
      ],
      '{"a":"b"}',
    ),
  ).toBe(
    'curl http://127.0.0.1:8309/v1/chat/completions \\\n' +
      '  -H "Authorization: Bearer sk-1" \\\n' +
      '  -H "Content-Type: application/json" \\\n' +
      '  -H "X-Trace: abc" \\\n' +
      `  -d '{"a":"b"}'`,
  );
});

describe('highlightJson', () => {
  test('marks JSON tokens and escapes the text', () => {
    const html = highlightJson('{"k": "<img src=x onerror=alert(1)>", "n": 1, "t": true}');
    expect(html).toContain('hljs-attr');
    expect(html).toContain('hljs-number');
    expect(html).toContain('hljs-literal');
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img');
  });

  test('text the grammar rejects comes back escaped and plain', () => {
    expect(highlightJson('<b>not & json')).toBe('&lt;b&gt;not &amp; json');
    expect(highlightJson('')).toBe('');
  });
});
