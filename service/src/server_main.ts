// Entry of tovrin-server (service/bin/tovrin-server runs it): serves, or runs one of the
// owner's commands (see usage in server_cli.ts).
import { mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { runDoctor } from './doctor.js';
import { startServer } from './network.js';
import { CommandError, commandWords, runCommand, usage } from './server_cli.js';
import { parseServerConfig, type ServerConfig, serveProblem } from './server_config.js';
import { SqliteStore } from './sqlite_store.js';

function fail(message: string, status: number): never {
  process.stderr.write(`tovrin-server: ${message}\n`);
  process.exit(status);
}

async function main(): Promise<void> {
  const argv = process.argv.slice(2);
  if (argv[0] === 'help' || argv[0] === '--help' || argv[0] === '-h') {
    process.stdout.write(`${usage}\n`);
    return;
  }
  const n = commandWords(argv);
  const words = argv.slice(0, n);
  let config: ServerConfig;
  try {
    config = parseServerConfig(argv.slice(n), process.env);
  } catch (e) {
    fail((e as Error).message, 2);
  }
  if (words[0] === 'doctor') {
    const healthy = await runDoctor(config, (line) => process.stdout.write(`${line}\n`));
    process.exit(healthy ? 0 : 1);
  }

  // The database holds account data: owner-only files and folders.
  process.umask(0o077);
  mkdirSync(dirname(config.dbPath), { recursive: true, mode: 0o700 });

  if (words[0] === 'user' || words[0] === 'audit') {
    const store = new SqliteStore(config.dbPath);
    try {
      await runCommand(
        words,
        config,
        store,
        (line) => process.stdout.write(`${line}\n`),
        (line) => process.stderr.write(`${line}\n`),
      );
    } catch (e) {
      if (e instanceof CommandError) fail(e.message, 1);
      throw e;
    } finally {
      await store.close();
    }
    return;
  }

  const problem = serveProblem(config);
  if (problem) fail(problem, 2);
  const server = await startServer(config);
  // Tests read this line to learn the port when they asked for a free one.
  process.stdout.write(`listening on ${config.listenHost}:${server.port}\n`);
  process.on('SIGHUP', () => server.reloadCertificate());
  const stop = () => {
    server.close().then(() => process.exit(0));
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e: unknown) => fail(e instanceof Error ? e.message : String(e), 1));
