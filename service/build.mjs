// Bundles the service and its tests with esbuild; better-sqlite3 stays a runtime module.
// The view page's script is bundled for the browser first and built into the service.
import { build } from 'esbuild';
import { readdirSync, rmSync } from 'node:fs';

// dist/main.js is the local service, dist/server.js the network-facing server;
// dist/test/*.test.js are the tests node --test runs.
const entryPoints = { main: 'src/main.ts', server: 'src/server_main.ts' };
for (const f of readdirSync('test').filter((f) => f.endsWith('.test.ts'))) {
  entryPoints[`test/${f.slice(0, -3)}`] = `test/${f}`;
}
// dist/bench/*.js measure the server; bench/server-figures runs them, never the tests.
for (const f of readdirSync('bench').filter((f) => f.endsWith('.ts') && f !== 'figures.ts')) {
  entryPoints[`bench/${f.slice(0, -3)}`] = `bench/${f}`;
}

rmSync('dist', { recursive: true, force: true });
const view = await build({
  entryPoints: ['web/view.ts'],
  bundle: true,
  platform: 'browser',
  target: 'chrome110',
  format: 'esm',
  write: false,
  logLevel: 'warning',
});
const passkey = await build({
  entryPoints: ['web/passkey.ts'],
  bundle: true,
  platform: 'browser',
  target: 'chrome129',
  format: 'esm',
  write: false,
  logLevel: 'warning',
});
await build({
  entryPoints,
  outdir: 'dist',
  bundle: true,
  platform: 'node',
  target: 'node20',
  format: 'esm',
  sourcemap: true,
  // playwright-core (the browser tests' only) finds its files next to itself.
  external: [
    'better-sqlite3',
    '@node-rs/argon2',
    'bufferutil',
    'utf-8-validate',
    'playwright-core',
  ],
  banner: {
    js: "import { createRequire } from 'node:module'; const require = createRequire(import.meta.url);",
  },
  define: {
    TOVRIN_VIEW_SCRIPT: JSON.stringify(view.outputFiles[0].text),
    TOVRIN_PASSKEY_SCRIPT: JSON.stringify(passkey.outputFiles[0].text),
  },
  logLevel: 'warning',
});
