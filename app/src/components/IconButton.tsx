import { Button, Spinner, Tooltip } from '@heroui/react';

// A small ghost button that shows only an icon: its name is read out and shown in a tooltip.
// While pending, a spinner stands in for the icon.
export function IconButton({
  icon,
  label,
  tip = label,
  pending,
  closeDelay,
  onPress,
  testId,
}: {
  icon: React.ReactNode;
  label: string;
  // the tooltip, where it says more than the name
  tip?: string;
  pending?: boolean;
  closeDelay?: number;
  onPress?(): void;
  testId?: string;
}) {
  return (
    <Tooltip delay={0} closeDelay={closeDelay}>
      <Button
        isIconOnly
        size="sm"
        variant="ghost"
        aria-label={label}
        isPending={pending}
        onPress={onPress}
        data-testid={testId}
      >
        {pending ? <Spinner size="sm" color="current" /> : icon}
      </Button>
      <Tooltip.Content>{tip}</Tooltip.Content>
    </Tooltip>
  );
}
