// JSON highlighting for the playground's editor and answer box. Only the highlighter's output,
// which escapes the text it wraps, ever goes into HTML.
import hljs from 'highlight.js/lib/core';
import json from 'highlight.js/lib/languages/json';

hljs.registerLanguage('json', json);

const ESCAPES: Record<string, string> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#x27;',
};
export const escapeHtml = (text: string) => text.replace(/[&<>"']/g, (c) => ESCAPES[c]);

const highlight = (text: string) =>
  hljs.highlight(text, { language: 'json', ignoreIllegals: false });

export function highlightJson(text: string): string {
  if (text === '') return '';
  try {
    return highlight(text).value;
  } catch {
    return escapeHtml(text);
  }
}

// About this many characters of text per piece: the densest JSON (one-character tokens) takes a
// few milliseconds of highlighting per piece.
export const PIECE = 512;
// Pieces are gathered into blocks of at least this many characters, each ending at a line end,
// or into blocks of twice as many where the text has no line end.
export const BLOCK = 4096;

const isBlank = (c: string) => c === ' ' || c === '\t' || c === '\n' || c === '\r';
// Where the highlighter's line comment ends (its `$` is multi-line).
const isLineEnd = (c: string) => c === '\n' || c === '\r' || c === '\u2028' || c === '\u2029';

// The text cut into pieces of at least `size` characters that the highlighter reads one by one
// exactly as it reads them in the whole: a cut is made only outside strings and comments, right
// after a bracket, comma or colon, or after a blank not preceded by a string (a string followed
// by a colon is a member name, and the colon may come after blanks). A cut takes the blanks that
// follow up to the line end, so a piece ends with its line when it can.
export function jsonPieces(text: string, size = PIECE): string[] {
  const out: string[] = [];
  let start = 0;
  let quote = '';
  let comment = '';
  let afterString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote !== '') {
      if (c === '\\') i++;
      else if (c === quote) {
        quote = '';
        afterString = true;
      }
      continue;
    }
    if (comment === '/*') {
      if (c === '*' && text[i + 1] === '/') {
        comment = '';
        i++;
      }
      continue;
    }
    if (comment === '//') {
      if (!isLineEnd(c)) continue;
      comment = '';
    }
    if (c === '"' || c === "'") {
      quote = c;
      continue;
    }
    if (c === '/' && (text[i + 1] === '/' || text[i + 1] === '*')) {
      comment = `/${text[i + 1]}`;
      afterString = false;
      i++;
      continue;
    }
    const punctuation = '{}[],:'.includes(c);
    const blank = isBlank(c);
    if (!blank) afterString = false;
    if (i + 1 - start >= size && (punctuation || (blank && !afterString))) {
      let end = i + 1;
      while (end < text.length && text[end] !== '\n' && isBlank(text[end])) end++;
      if (text[end] === '\n') end++;
      out.push(text.slice(start, end));
      start = end;
      i = end - 1;
    }
  }
  if (start < text.length) out.push(text.slice(start));
  return out;
}

// The highlighting of one text, done a piece at a time so that it can be spread over tasks: each
// `run` goes on until its time is spent and tells whether all is done. The result is the HTML in
// blocks (see BLOCK), together the same as highlightJson's; none when the highlighter refuses
// the text, which is then shown as it is.
export class JsonHighlight {
  private readonly pieces: string[];
  private next = 0;
  private open = '';
  private openLength = 0;
  private readonly blocks: string[] = [];
  private refused = false;

  constructor(text: string, pieceSize = PIECE) {
    this.pieces = jsonPieces(text, pieceSize);
  }

  run(budgetMs: number, now: () => number = () => performance.now()): boolean {
    const end = now() + budgetMs;
    while (this.next < this.pieces.length && !this.refused) {
      const piece = this.pieces[this.next++];
      // A text the grammar refuses anywhere is shown plain as a whole, as highlightJson does.
      try {
        const result = highlight(piece);
        if (result.illegal) this.refused = true;
        else this.open += result.value;
      } catch {
        this.refused = true;
      }
      if (this.refused) break;
      this.openLength += piece.length;
      if (this.openLength >= 2 * BLOCK || (this.openLength >= BLOCK && piece.endsWith('\n')))
        this.close();
      if (now() >= end) break;
    }
    const done = this.refused || this.next === this.pieces.length;
    if (done) this.close();
    return done;
  }

  private close() {
    if (this.openLength > 0) this.blocks.push(this.open);
    this.open = '';
    this.openLength = 0;
  }

  get result(): string[] | null {
    return this.refused ? null : this.blocks;
  }
}
