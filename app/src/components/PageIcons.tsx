// The page's ten named icons, drawn by name.
import type { SVGProps } from 'react';

type IconProps = SVGProps<SVGSVGElement> & { size?: number };

// Icons keep their size in a crowded flex row (a tab, a menu item) instead of shrinking.
function Svg({ size = 16, children, style, ...rest }: IconProps & { children: React.ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      aria-hidden="true"
      focusable="false"
      style={{ flexShrink: 0, ...style }}
      {...rest}
    >
      {children}
    </svg>
  );
}

const star = (cx: number, cy: number, r: number) => {
  const pts: string[] = [];
  for (let i = 0; i < 10; i++) {
    const a = (Math.PI / 5) * i - Math.PI / 2;
    const rr = i % 2 ? r * 0.4 : r;
    pts.push(`${(cx + rr * Math.cos(a)).toFixed(2)},${(cy + rr * Math.sin(a)).toFixed(2)}`);
  }
  return pts.join(' ');
};

export const PageIcons = {
  regionGlobal: (p: IconProps) => (
    <Svg {...p}>
      <circle cx="12" cy="12" r="11" fill="#4b92db" />
      <g fill="none" stroke="#fff" strokeWidth="1">
        <circle cx="12" cy="12" r="5" />
        <path d="M12 7v10M7 12h10M8.5 8.5q3.5 3.5 7 0M8.5 15.5q3.5-3.5 7 0" />
        <path d="M5 9q-1 5 3 9M19 9q1 5-3 9" />
      </g>
    </Svg>
  ),
  regionCn: (p: IconProps) => (
    <Svg {...p}>
      <circle cx="12" cy="12" r="11" fill="#de2910" />
      <polygon points={star(8, 9, 3.5)} fill="#ffde00" />
      <polygon points={star(13.5, 5.5, 1.1)} fill="#ffde00" />
      <polygon points={star(15.5, 8, 1.1)} fill="#ffde00" />
      <polygon points={star(15.5, 11, 1.1)} fill="#ffde00" />
      <polygon points={star(13.5, 13.5, 1.1)} fill="#ffde00" />
    </Svg>
  ),
  flagUs: (p: IconProps) => (
    <Svg {...p} viewBox="0 0 24 16">
      <rect width="24" height="16" fill="#fff" />
      {[0, 2, 4, 6, 8, 10, 12].map((i) => (
        <rect key={i} y={(i * 16) / 13} width="24" height={16 / 13} fill="#b22234" />
      ))}
      <rect width="10" height={(7 * 16) / 13} fill="#3c3b6e" />
    </Svg>
  ),
  flagCn: (p: IconProps) => (
    <Svg {...p} viewBox="0 0 24 16">
      <rect width="24" height="16" fill="#de2910" />
      <polygon points={star(4, 4, 2.4)} fill="#ffde00" />
      <polygon points={star(8, 1.6, 0.8)} fill="#ffde00" />
      <polygon points={star(9.6, 3.2, 0.8)} fill="#ffde00" />
      <polygon points={star(9.6, 5.6, 0.8)} fill="#ffde00" />
      <polygon points={star(8, 7.2, 0.8)} fill="#ffde00" />
    </Svg>
  ),
  overview: (p: IconProps) => (
    <Svg {...p}>
      <path
        d="M3 3v18h18"
        fill="none"
        stroke="currentColor"
        strokeWidth="2"
        strokeLinecap="round"
      />
      <path
        d="m7 15 4-4 3 3 5-6"
        fill="none"
        stroke="currentColor"
        strokeWidth="2"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </Svg>
  ),
  aiKeys: (p: IconProps) => (
    <Svg {...p}>
      <circle cx="8" cy="15" r="4" fill="none" stroke="currentColor" strokeWidth="2" />
      <path
        d="m11 12 9-9M17 6l3 3M15 8l2 2"
        fill="none"
        stroke="currentColor"
        strokeWidth="2"
        strokeLinecap="round"
      />
    </Svg>
  ),
  settings: (p: IconProps) => (
    <Svg {...p}>
      <circle cx="12" cy="12" r="3" fill="none" stroke="currentColor" strokeWidth="2" />
      <path
        d="M12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1 7 17M17 7l2.1-2.1"
        fill="none"
        stroke="currentColor"
        strokeWidth="2"
        strokeLinecap="round"
      />
    </Svg>
  ),
  verifiedCheckBold: (p: IconProps) => (
    <Svg {...p}>
      <path
        d="M12 1.5l2.6 1.9 3.2-.1 1 3 2.6 1.9-1 3 1 3-2.6 1.9-1 3-3.2-.1L12 22.5l-2.6-1.9-3.2.1-1-3-2.6-1.9 1-3-1-3 2.6-1.9 1-3 3.2.1z"
        fill="currentColor"
      />
      <path
        d="m7.5 12 3 3 6-6"
        fill="none"
        stroke="#fff"
        strokeWidth="2.2"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </Svg>
  ),
  externalLink: (p: IconProps) => (
    <Svg {...p}>
      <path d="M14 3h7v7l-2.5-2.5-6 6-2-2 6-6z" fill="currentColor" />
      <path d="M5 5h6v2H7v10h10v-4h2v6H5z" fill="currentColor" />
    </Svg>
  ),
  refresh: (p: IconProps) => (
    <Svg {...p}>
      <path
        d="M20 11a8 8 0 0 0-14.9-3M4 13a8 8 0 0 0 14.9 3"
        fill="none"
        stroke="currentColor"
        strokeWidth="2"
        strokeLinecap="round"
      />
      <path
        d="M4 4v4h4M20 20v-4h-4"
        fill="none"
        stroke="currentColor"
        strokeWidth="2"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </Svg>
  ),
};

export type PageIconName = keyof typeof PageIcons;

export function PageIcon({ name, ...rest }: IconProps & { name: PageIconName }) {
  const Icon = PageIcons[name];
  return <Icon {...rest} />;
}
