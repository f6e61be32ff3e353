import { describe, expect, test } from 'vitest';
import { BLOCK, escapeHtml, highlightJson, jsonPieces, JsonHighlight } from './highlight';

const pretty = JSON.stringify(
  Array.from({ length: 400 }, (_, i) => ({
    id: i,
    name: `n, "${i}": {x} [y] it's \\ ok`,
    on: i % 2 === 0,
    none: null,
    ratio: -i / 7,
  })),
  null,
  2,
);

// Texts with every place a cut could go wrong: marks inside strings and comments, a member name
// whose colon follows on the next line, single quotes, escapes; and texts the grammar refuses.
const texts = [
  pretty,
  `[${Array.from({ length: 3000 }, (_, i) => i % 10).join(',')}]`,
  '{"a" \n : 1, "b":\n"x" ,\n\t"c" : [true,false,null, 1e5, -0.5, .5]}',
  `{'a': 'b,c:{', "d\\"e,": "\\\\", 'f\\'g': 1}`,
  '// a, "b" {\r{"c": 1} /* , "d\n: [ */ [1 , 2]\n// end',
  '1 2 3 true null "x" 4',
  '{"a": x}',
  'plain, text: not json',
  '{"a\n": 1, "b": 2}',
  '{"a": 1} /* open comment, [',
];

describe('highlighting in pieces', () => {
  test.each(texts.flatMap((text) => [1, 7, 64].map((size) => [size, text] as const)))(
    'pieces of %d: the same HTML as the whole text (%#)',
    (size, text) => {
      const pieces = jsonPieces(text, size);
      expect(pieces.join('')).toBe(text);
      if (size === 1) expect(pieces.length).toBeGreaterThan(1);
      const highlight = new JsonHighlight(text, size);
      expect(highlight.run(Infinity)).toBe(true);
      const blocks = highlight.result;
      expect(blocks === null ? escapeHtml(text) : blocks.join('')).toBe(highlightJson(text));
    },
  );

  test('a run with no time left highlights one piece; the runs together give the whole', () => {
    const dense = `{${Array.from({ length: 6000 }, (_, i) => `"k":${i % 10}`).join(',')}}`;
    const highlight = new JsonHighlight(dense);
    let runs = 1;
    while (!highlight.run(0)) runs++;
    expect(runs).toBe(jsonPieces(dense).length);
    expect(runs).toBeGreaterThan(50);
    expect(highlight.result?.join('')).toBe(highlightJson(dense));
  });

  test('blocks of a text with lines end at a line end and hold at least a block of text', () => {
    const highlight = new JsonHighlight(pretty);
    highlight.run(Infinity);
    const result = highlight.result ?? [];
    expect(result.length).toBeGreaterThan(3);
    for (const html of result.slice(0, -1)) {
      expect(html.endsWith('\n')).toBe(true);
      const text = new DOMParser().parseFromString(`<pre>${html}</pre>`, 'text/html').body
        .textContent;
      expect(text?.length).toBeGreaterThanOrEqual(BLOCK);
    }
  });
});
