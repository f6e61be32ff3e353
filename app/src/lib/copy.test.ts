import { afterEach, expect, test, vi } from 'vitest';
import { copyText } from './copy';

const realClipboard = Object.getOwnPropertyDescriptor(navigator, 'clipboard');

afterEach(() => {
  if (realClipboard) Object.defineProperty(navigator, 'clipboard', realClipboard);
  else delete (navigator as { clipboard?: unknown }).clipboard;
  delete (document as { execCommand?: unknown }).execCommand;
});

type Clipboard = 'writes' | 'rejects' | 'missing';
type Command = 'copies' | 'refuses' | 'throws';

test.each<[Clipboard, Command, boolean, string[], string[]]>([
  ['writes', 'throws', true, ['http://127.0.0.1:8309'], []],
  ['missing', 'copies', true, [], ['http://127.0.0.1:8309']],
  ['rejects', 'copies', true, [], ['http://127.0.0.1:8309']],
  ['missing', 'refuses', false, [], ['http://127.0.0.1:8309']],
  ['rejects', 'throws', false, [], ['http://127.0.0.1:8309']],
])(
  'clipboard %s, copy command %s: %s',
  async (clipboard, command, want, viaClipboard, viaCommand) => {
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value:
        clipboard === 'missing'
          ? undefined
          : {
              writeText: async (text: string) => {
                if (clipboard === 'rejects') throw new Error('denied');
                written.push(text);
              },
            },
    });
    const selected: string[] = [];
    Object.defineProperty(document, 'execCommand', {
      configurable: true,
      value: vi.fn((name: string) => {
        expect(name).toBe('copy');
        // What the command would copy: the selected content of the helper element.
        const area = document.querySelector('textarea')!;
        expect(area.style.position).toBe('fixed');
        expect(area.style.opacity).toBe('0');
        selected.push(area.value.slice(area.selectionStart, area.selectionEnd));
        if (command === 'throws') throw new Error('not allowed');
        return command === 'copies';
      }),
    });

    expect(await copyText('http://127.0.0.1:8309')).toBe(want);
    expect(written).toEqual(viaClipboard);
    expect(selected).toEqual(viaCommand);
    expect(document.querySelectorAll('textarea')).toHaveLength(0);
  },
);
