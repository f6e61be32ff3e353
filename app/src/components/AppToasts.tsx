import { Toast } from '@heroui/react';
import type { ReactNode } from 'react';
import { clipText } from '../lib/text';

const clip = (value: ReactNode) => (typeof value === 'string' ? clipText(value) : value);

// The provider's own toast, except that a text of any length (a whole error body from the
// program or the platform) is cut to its start and wraps inside the toast: laying out a megabyte
// would hold the page for a long task and run past the window.
export function AppToasts() {
  return (
    <Toast.Provider placement="top">
      {({ toast }) => {
        const { title, description, indicator, variant } = toast.content ?? {};
        return (
          <Toast toast={toast} placement="top" variant={variant}>
            {indicator !== null && <Toast.Indicator variant={variant}>{indicator}</Toast.Indicator>}
            <Toast.Content className="min-w-0 wrap-anywhere">
              {!!title && <Toast.Title>{clip(title)}</Toast.Title>}
              {!!description && <Toast.Description>{clip(description)}</Toast.Description>}
            </Toast.Content>
            <Toast.CloseButton />
          </Toast>
        );
      }}
    </Toast.Provider>
  );
}
