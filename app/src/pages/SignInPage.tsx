import { zodResolver } from '@hookform/resolvers/zod';
import { Button, Card, Link, Spinner, toast, Tooltip } from '@heroui/react';
import { Lock, Mail, Smartphone } from 'lucide-react';
import { useForm, useWatch } from 'react-hook-form';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { signIn } from '../api/program';
import { openUrl } from '../api/shell';
import { FormCheckbox, FormTextField } from '../components/FormFields';
import { useGlobal } from '../global/GlobalProvider';
import { DEFAULT_API_URL, WEBSITE_BASE } from '../lib/config';
import { isEmail, signInArgs, signInSchema, type SignInForm } from '../lib/signIn';

const openSite = (path: string) =>
  openUrl(WEBSITE_BASE + path).catch((err) => console.error('open failed', err));

// A phone number is at most 15 characters. The limit is applied to the changed value rather than
// as the input's native limit, so an e-mail address pasted into the field in phone mode arrives
// whole instead of cut to 15 characters before its "@" could switch the mode. Like a native limit
// it only stops growth: deleting the "@" of a long address leaves the rest of it in place.
export const limitPhone = (value: string, previous = '') =>
  isEmail(value) || value.length <= 15 || value.length <= previous.length
    ? value
    : value.slice(0, Math.max(15, previous.length));

export function SignInPage() {
  const { t } = useTranslation();
  const { setToken, setAccount } = useGlobal();
  const navigate = useNavigate();
  const form = useForm<SignInForm>({
    resolver: zodResolver(signInSchema),
    mode: 'all',
    defaultValues: { identifier: '', password: '', accepted: true },
  });
  const identifier = useWatch({ control: form.control, name: 'identifier' }) ?? '';
  const email = isEmail(identifier);
  const { isValid, isSubmitting } = form.formState;

  const submit = form.handleSubmit(async (values) => {
    try {
      const res = await signIn(signInArgs(values, DEFAULT_API_URL));
      setToken(res.token);
      setAccount(res.account);
      navigate('/');
    } catch (err) {
      const message = (err as { message?: unknown } | null)?.message;
      toast.danger(
        typeof message === 'string' && message !== '' ? message : t('common.error.signInFailed'),
      );
    }
  });

  return (
    <section className="flex min-h-full items-center justify-center px-6 pt-8 pb-16">
      <div className="w-full max-w-md">
        <Card className="py-10 px-6">
          <form noValidate onSubmit={submit} className="flex flex-col gap-4">
            <h1 className="text-2xl font-semibold">{t('sign.in.title')}</h1>
            <FormTextField
              control={form.control}
              name="identifier"
              label={t('sign.fields.identifierAuto')}
              labelProps={{ isRequired: true }}
              startContent={email ? <Mail size={16} /> : <Smartphone size={16} />}
              normalize={limitPhone}
              inputProps={
                email
                  ? {
                      type: 'email',
                      inputMode: 'email',
                      placeholder: t('sign.fields.emailPlaceholder'),
                      autoFocus: true,
                    }
                  : {
                      type: 'tel',
                      inputMode: 'numeric',
                      placeholder: t('sign.fields.phonePlaceholder'),
                      autoFocus: true,
                    }
              }
            />
            <FormTextField
              control={form.control}
              name="password"
              label={t('sign.fields.password')}
              labelProps={{ isRequired: true }}
              startContent={<Lock size={16} />}
              inputProps={{
                type: 'password',
                autoComplete: 'current-password',
                placeholder: '\u2022'.repeat(8),
              }}
            />
            <FormCheckbox
              control={form.control}
              name="accepted"
              checkboxProps={{ variant: 'secondary', className: 'text-sm' }}
            >
              <span>
                {t('sign.agreement.prefix')}{' '}
                <Link
                  className="cursor-pointer text-accent underline"
                  onPress={() => void openSite('/privacy-policy')}
                >
                  {t('sign.agreement.privacy')}
                </Link>{' '}
                {t('sign.agreement.and')}{' '}
                <Link
                  className="cursor-pointer text-accent underline"
                  onPress={() => void openSite('/terms-of-service')}
                >
                  {t('sign.agreement.terms')}
                </Link>
              </span>
            </FormCheckbox>
            <Button
              type="submit"
              variant="primary"
              size="lg"
              fullWidth
              isDisabled={!isValid}
              isPending={isSubmitting}
            >
              {isSubmitting && <Spinner size="sm" color="current" />}
              {t('sign.in.submit')}
            </Button>
            <div className="flex justify-center">
              <Tooltip delay={0} closeDelay={0}>
                <Link
                  className="cursor-pointer text-sm"
                  onPress={() => void openSite('/hub/security')}
                >
                  {t('sign.in.noAccount')}
                </Link>
                <Tooltip.Content>{t('sign.in.noAccountTip')}</Tooltip.Content>
              </Tooltip>
            </div>
          </form>
        </Card>
      </div>
    </section>
  );
}
