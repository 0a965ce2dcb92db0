// Entry: node dist/main.js [--port N] [--db PATH] [--code-lifetime S] [--poll-interval S]
//                          [--enroll-limit N] [--report-limit N] [--turn-secret-file PATH]
//                          [--turn-host NAME] [--turn-port N] [--turn-credential-lifetime S]
import { mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { type Config, parseConfig } from './config.js';
import { startService } from './server.js';

async function main(): Promise<void> {
  let config: Config;
  try {
    config = parseConfig(process.argv.slice(2), process.env);
  } catch (e) {
    process.stderr.write(`tovrin local service: ${(e as Error).message}\n`);
    process.exit(2);
  }
  // The database holds account data: owner-only files and folders.
  process.umask(0o077);
  mkdirSync(dirname(config.dbPath), { recursive: true, mode: 0o700 });
  const service = await startService(config);
  // Tests read this line to learn the port when they asked for a free one.
  process.stdout.write(`listening on 127.0.0.1:${service.port}\n`);
  const stop = () => {
    service.close().then(() => process.exit(0));
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e: unknown) => {
  process.stderr.write(`tovrin local service: ${e instanceof Error ? e.message : String(e)}\n`);
  process.exit(1);
});
