// The page's lint: TypeScript, the React hooks rules, and the direction of its layers.
import js from '@eslint/js';
import importX from 'eslint-plugin-import-x';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

// Lower layers never import higher ones: lib <- api <- hooks <- components <- pages <- frame.
// Only api/ reaches the program (the bridge) and holds the platform client and plugin calls.
const layer = (target, from, message) => ({
  target: `./src/${target}`,
  from: from.map((f) => `./src/${f}`),
  message,
});
const zones = [
  layer(
    'lib',
    ['api', 'hooks', 'components', 'pages', 'frame', 'global'],
    'lib/ is the bottom layer',
  ),
  layer(
    'api',
    ['hooks', 'components', 'pages', 'frame', 'global'],
    'api/ is below the hooks and components',
  ),
  layer('hooks', ['components', 'pages', 'frame'], 'hooks/ are below the components and pages'),
  layer('components', ['pages', 'frame'], 'components/ are below the pages'),
  layer('pages', ['frame'], 'pages are shown by the frame and do not import from it'),
  layer('global', ['pages', 'frame', 'components'], 'the global state is below the pages'),
  {
    target: ['./src/!(api|test)/**/*', './src/*.tsx'],
    from: ['./bridge', './src/api/platform.ts', './src/api/plugins.ts'],
    message: 'only api/ calls the program, the platform client and the plugins',
  },
];

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks, 'import-x': importX },
    languageOptions: { globals: { window: 'readonly', document: 'readonly' } },
    settings: {
      'import-x/resolver-next': [
        importX.createNodeResolver({ extensions: ['.ts', '.tsx', '.js', '.mjs'] }),
      ],
    },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
    },
  },
  {
    // The layers hold for the page's code; tests may reach across them.
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/**/*.test.{ts,tsx}', 'src/test/**'],
    rules: { 'import-x/no-restricted-paths': ['error', { zones }] },
  },
  {
    files: ['**/*.{js,mjs}'],
    languageOptions: {
      globals: {
        console: 'readonly',
        process: 'readonly',
        window: 'readonly',
        document: 'readonly',
        globalThis: 'readonly',
        navigator: 'readonly',
        Buffer: 'readonly',
        setTimeout: 'readonly',
        URL: 'readonly',
        fetch: 'readonly',
        Node: 'readonly',
        CustomEvent: 'readonly',
        EventTarget: 'readonly',
        queueMicrotask: 'readonly',
        PerformanceObserver: 'readonly',
        AbortController: 'readonly',
        getComputedStyle: 'readonly',
        MutationObserver: 'readonly',
        history: 'readonly',
      },
    },
  },
);
