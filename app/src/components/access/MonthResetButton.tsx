import { Button, Popover, Spinner, toast } from '@heroui/react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { resetKeyMonth } from '../../api/keys';
import { errorText } from '../../api/shape';
import { PageIcon } from '../PageIcons';
import { ResetConfirm } from '../ResetConfirm';

// Resets a key's month usage after a confirmation.
export function MonthResetButton({ aiKeyId, onReset }: { aiKeyId: number; onReset?(): void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [pending, setPending] = useState(false);
  const reset = async () => {
    setOpen(false);
    setPending(true);
    try {
      await resetKeyMonth(aiKeyId);
      toast.success(t('ai_key.reset_done'));
      onReset?.();
    } catch (err) {
      toast.danger(errorText(err) || 'Failed to reset');
    } finally {
      setPending(false);
    }
  };
  return (
    <Popover isOpen={open} onOpenChange={setOpen}>
      <Button
        isIconOnly
        size="sm"
        variant="ghost"
        aria-label={t('common.btn.reset')}
        isPending={pending}
      >
        {pending ? <Spinner size="sm" color="current" /> : <PageIcon name="refresh" size={14} />}
      </Button>
      <Popover.Content placement="bottom end">
        <ResetConfirm
          message={t('ai_key.reset_confirm')}
          onCancel={() => setOpen(false)}
          onReset={() => void reset()}
        />
      </Popover.Content>
    </Popover>
  );
}
