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

export function highlightJson(text: string): string {
  if (text === '') return '';
  try {
    return hljs.highlight(text, { language: 'json', ignoreIllegals: false }).value;
  } catch {
    return escapeHtml(text);
  }
}
