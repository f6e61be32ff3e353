import { toast } from '@heroui/react';
import { Star } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { rateAgent } from '../../api/grants';

const LEVEL_FALLBACKS = ['很差', '较差', '一般', '推荐', '极佳'];
const SIZES = { xs: '0.875rem', sm: '1rem', md: '1.25rem' };

export interface StarRatingProps {
  agentId: unknown;
  initialRating?: number | null;
  onRated?(rating: number, grant: unknown): void;
  size?: keyof typeof SIZES;
  readOnly?: boolean;
  showValue?: boolean;
  showHint?: boolean;
  className?: string;
}

const validRating = (v: unknown) => (typeof v === 'number' && v > 0 ? v : null);

export function StarRating({
  agentId,
  initialRating = null,
  onRated,
  size = 'xs',
  readOnly = false,
  showValue = false,
  showHint = false,
  className = '',
}: StarRatingProps) {
  const { t } = useTranslation();
  const [rating, setRating] = useState<number | null>(validRating(initialRating));
  const [hovered, setHovered] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => setRating(validRating(initialRating)), [initialRating]);

  const level = (n: number) => t(`agents.rating_level_${n}`, LEVEL_FALLBACKS[n - 1]);
  const shown = hovered ?? rating ?? 0;

  const rate = async (n: number) => {
    if (readOnly || busy || agentId === undefined || agentId === null || agentId === '') return;
    setBusy(true);
    try {
      const grant = await rateAgent(agentId, n);
      setRating(n);
      toast.success(t('agents.rate_success', '评分提交成功'));
      onRated?.(n, grant);
    } catch (err) {
      toast.danger((err instanceof Error && err.message) || t('agents.rate_failed', '评分失败'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <span
      className={`inline-flex items-center gap-1 ${busy ? 'pointer-events-none opacity-60' : ''} ${className}`}
      onMouseLeave={() => setHovered(null)}
      data-testid="star-rating"
    >
      {[1, 2, 3, 4, 5].map((n) => {
        return (
          <button
            key={n}
            type="button"
            aria-label={`${n} star - ${level(n)}`}
            title={readOnly ? undefined : `${n} ${t('agents.rating_stars', '星')} (${level(n)})`}
            disabled={busy}
            onMouseEnter={() => !readOnly && setHovered(n)}
            onClick={() => void rate(n)}
            className="cursor-pointer disabled:cursor-default"
          >
            <Star
              style={{ width: SIZES[size], height: SIZES[size] }}
              className={n <= shown ? 'fill-amber-400 text-amber-400' : 'text-muted opacity-50'}
            />
          </button>
        );
      })}
      {showValue && (
        <span className="text-xs">
          {rating ? rating.toFixed(1) : t('agents.not_rated', '未评分')}
        </span>
      )}
      {showHint && hovered && <span className="text-xs text-muted">{level(hovered)}</span>}
    </span>
  );
}
