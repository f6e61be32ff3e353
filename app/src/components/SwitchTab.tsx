import { Tabs } from '@heroui/react';
import type { ComponentProps } from 'react';

// A tab that switches what the rest of the page shows instead of a panel of its own. A tab names
// the panel it controls, and these have none, so it names none rather than one never rendered.
export function SwitchTab(props: ComponentProps<typeof Tabs.Tab>) {
  return (
    <Tabs.Tab
      {...props}
      render={(dom) =>
        'href' in dom ? (
          <a {...dom} aria-controls={undefined} />
        ) : (
          <div {...dom} aria-controls={undefined} />
        )
      }
    />
  );
}
