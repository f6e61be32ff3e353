export type AvatarForm =
  | { kind: 'emoji'; emoji: string; color: string }
  | { kind: 'image'; src: string }
  | { kind: 'none' };

const EMOJI = /^([\s\S]+?)#([0-9a-fA-F]{6})$/;

export function parseAvatar(text: unknown): AvatarForm {
  if (typeof text !== 'string' || text === '') return { kind: 'none' };
  const m = EMOJI.exec(text);
  if (m) return { kind: 'emoji', emoji: m[1], color: `#${m[2]}` };
  // Only web images: other schemes (javascript:, file:) are never handed to an img element.
  if (/^https?:\/\//i.test(text)) return { kind: 'image', src: text };
  return { kind: 'none' };
}

export function initials(account: { name?: unknown; id?: unknown } | null | undefined): string {
  const name = typeof account?.name === 'string' ? account.name : '';
  if (name !== '') return name.slice(0, 2);
  const id = account?.id;
  if (id !== undefined && id !== null && String(id) !== '') return String(id).slice(0, 2);
  return '?';
}
