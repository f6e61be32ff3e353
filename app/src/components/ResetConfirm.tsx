// The body of a reset button's popover: what will be reset, then cancel or reset.
import { Button, Popover } from '@heroui/react';
import { useTranslation } from 'react-i18next';

export function ResetConfirm({
  message,
  onCancel,
  onReset,
}: {
  message: string;
  onCancel(): void;
  onReset(): void;
}) {
  const { t } = useTranslation();
  return (
    <Popover.Dialog className="flex flex-col gap-3 p-3">
      <p className="text-sm">{message}</p>
      <div className="flex justify-end gap-2">
        <Button size="sm" variant="tertiary" onPress={onCancel}>
          {t('common.btn.cancel')}
        </Button>
        <Button size="sm" variant="danger" onPress={onReset}>
          {t('common.btn.reset')}
        </Button>
      </div>
    </Popover.Dialog>
  );
}
