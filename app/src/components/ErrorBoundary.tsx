import { Button, Card } from '@heroui/react';
import { Component, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../api/shape';

// The error card of a part of the page that failed to render: the error's text and a retry that
// shows the part afresh (its data loaded again).
export function ErrorCard({ error, onRetry }: { error: unknown; onRetry(): void }) {
  const { t } = useTranslation();
  return (
    <Card
      className="m-6 flex flex-col items-center gap-3 p-8 text-center"
      role="alert"
      data-testid="error-card"
    >
      <div className="font-semibold text-danger">{t('common.label.page_failed')}</div>
      <div className="max-h-40 max-w-full overflow-auto text-sm text-danger wrap-anywhere">
        {errorText(error)}
      </div>
      <Button size="sm" variant="secondary" onPress={onRetry}>
        {t('common.btn.retry')}
      </Button>
    </Card>
  );
}

interface Props {
  // A change of this value (the route) shows the children afresh.
  resetKey?: unknown;
  // What stands in for the children when they failed; the error card when not given.
  fallback?: (error: unknown, retry: () => void) => ReactNode;
  children: ReactNode;
}

interface State {
  error: unknown;
  failed: boolean;
  resetKey: unknown;
  generation: number;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, failed: false, resetKey: this.props.resetKey, generation: 0 };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error, failed: true };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    if (props.resetKey === state.resetKey) return null;
    return {
      resetKey: props.resetKey,
      failed: false,
      error: null,
      generation: state.generation + 1,
    };
  }

  retry = () =>
    this.setState((s) => ({ failed: false, error: null, generation: s.generation + 1 }));

  render() {
    if (this.state.failed) {
      return this.props.fallback ? (
        this.props.fallback(this.state.error, this.retry)
      ) : (
        <ErrorCard error={this.state.error} onRetry={this.retry} />
      );
    }
    // A new generation mounts the children anew, so their state and loads start over.
    return (
      <div key={this.state.generation} className="contents">
        {this.props.children}
      </div>
    );
  }
}
