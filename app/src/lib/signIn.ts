import { z } from 'zod';

// The page's content policy refuses eval; zod must not try to compile validators.
z.config({ jitless: true });

export const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const PHONE = /^1[3-9]\d{9}$/;

export const isEmail = (identifier: string) => identifier.includes('@');

// Messages are translation keys; the page translates them where it shows them.
export const signInSchema = z.object({
  identifier: z
    .string()
    .trim()
    .min(1, 'common.error.required')
    .superRefine((v, ctx) => {
      if (v === '') return;
      if (isEmail(v) ? !EMAIL.test(v) : !PHONE.test(v))
        ctx.addIssue({
          code: 'custom',
          message: isEmail(v) ? 'common.error.emailInvalid' : 'common.error.phoneInvalid',
        });
    }),
  password: z.string().min(1, 'common.error.required'),
  accepted: z.boolean().refine((v) => v, 'common.error.agreeRequired'),
});

export type SignInForm = z.input<typeof signInSchema>;

export function signInArgs(form: { identifier: string; password: string }, apiUrl: string) {
  const identifier = form.identifier.trim();
  return {
    args: { apiUrl, identifier, type: isEmail(identifier) ? 0 : 1, password: form.password },
  };
}
