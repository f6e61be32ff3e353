// @vitest-environment node
// The copied command line, run by a POSIX shell, sends exactly the request the playground shows.
import { execFile } from 'node:child_process';
import { createServer, type IncomingMessage } from 'node:http';
import type { AddressInfo } from 'node:net';
import { promisify } from 'node:util';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { curlCommand, doubleQuoted, shellUrl, singleQuoted } from './playground';

const run = promisify(execFile);
const received: {
  method?: string;
  url?: string;
  headers: IncomingMessage['headers'];
  body: string;
}[] = [];
const server = createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    received.push({ method: req.method, url: req.url, headers: req.headers, body });
    res.end('ok');
  });
});
let origin = '';

beforeAll(async () => {
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => void server.close());

// What the shell makes of a quoted word: the arguments printf sees.
const words = async (line: string) =>
  (await run('sh', ['-c', `printf '%s\\0' ${line}`])).stdout.split('\0').slice(0, -1);

const nasty = [
  `it's`,
  '$(touch /tmp/movra-pwned)',
  '`id`',
  'a\nb',
  'back\\slash',
  '"dq"',
  '$HOME ${x}',
  '!',
  'tab\tend',
  '',
];

test.each(nasty)('every quoting keeps %j literal', async (text) => {
  expect(await words(singleQuoted(text))).toEqual([text]);
  expect(await words(doubleQuoted(text))).toEqual([text]);
  expect(await words(shellUrl(`http://h/${text}`))).toEqual([`http://h/${text}`]);
});

test.each([
  ['http://127.0.0.1:8309/v1/chat/completions', 'http://127.0.0.1:8309/v1/chat/completions'],
  ['http://h/p_1-c_chat~x%20', 'http://h/p_1-c_chat~x%20'],
  ['http://h/a?b=1&c=2', `'http://h/a?b=1&c=2'`],
  ["http://h/it's", `'http://h/it'\\''s'`],
])('the URL %j is quoted only when it must be', (url, want) => {
  expect(shellUrl(url)).toBe(want);
});

test('the quoted command sends the body, headers and path unchanged', async () => {
  const body = `{"content":"it's $(echo no) \`id\` \\n\nline two \\"q\\""}`;
  const path = "/v1/x'$(id)`id`";
  const rows = [
    { id: 1, key: 'X-Dollar', value: '$(echo no) `id` "q" \\ end' },
    { id: 2, key: 'X-Quote', value: "it's" },
  ];
  const line = curlCommand(origin + path, 'sk-$x`y`', rows, body);
  expect(line.split(' \\\n')).toHaveLength(6);
  await run('sh', ['-c', line.replace(/^curl /, 'curl -s -o /dev/null ')]);
  const got = received.at(-1)!;
  expect(got.method).toBe('POST');
  expect(decodeURIComponent(got.url!)).toBe(path);
  expect(got.headers.authorization).toBe('Bearer sk-$x`y`');
  expect(got.headers['content-type']).toBe('application/json');
  expect(got.headers['x-dollar']).toBe('$(echo no) `id` "q" \\ end');
  expect(got.headers['x-quote']).toBe("it's");
  expect(got.body).toBe(body);
});

test('a newline in a header value reaches curl as typed, inside one argument', async () => {
  const line = curlCommand('http://h/', 'k', [{ id: 1, key: 'X-A', value: 'one\ntwo' }], 'b');
  const argv = await words(line.replace(/^curl /, '').replace(/ \\\n/g, ' '));
  expect(argv).toEqual([
    'http://h/',
    '-H',
    'Authorization: Bearer k',
    '-H',
    'Content-Type: application/json',
    '-H',
    'X-A: one\ntwo',
    '-d',
    'b',
  ]);
});
