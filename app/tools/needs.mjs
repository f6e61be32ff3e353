// Runs a check of the page with node, after making sure what it needs is installed:
//   node tools/needs.mjs <package>[,<package>…] [--chromium] -- <script> [args…]
// A missing npm package (no app/node_modules) or a missing browser fails the check with a
// message that says how to install them, instead of leaving the check out.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const app = join(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const split = args.indexOf('--');
if (split < 1) {
  console.error('usage: needs.mjs <packages> [--chromium] -- <script> [args…]');
  process.exit(2);
}
const wants = args.slice(0, split);
const command = args.slice(split + 1);

const missing = wants[0]
  .split(',')
  .filter((name) => !existsSync(join(app, 'node_modules', name, 'package.json')));
if (missing.length > 0) {
  console.error(`app/node_modules lacks ${missing.join(', ')}: run scripts/setup (npm ci in app/)`);
  process.exit(1);
}
if (wants.includes('--chromium') && !(process.env.CHROMIUM && existsSync(process.env.CHROMIUM))) {
  console.error(
    'Chromium was not found: run scripts/setup (it installs the Debian package chromium)',
  );
  process.exit(1);
}
const run = spawnSync(process.execPath, command, { cwd: app, stdio: 'inherit' });
process.exit(run.status ?? 1);
