// The server's front door: one address for the agent API (/api/...), the signaling sockets
// and the web app, under the public URL's host name. HTTPS by itself, with a certificate
// reloaded on SIGHUP, or plain HTTP on loopback behind a reverse proxy.
import { readFileSync } from 'node:fs';
import {
  createServer as createHTTPServer,
  type IncomingMessage,
  type ServerResponse,
} from 'node:http';
import { createServer as createHTTPSServer } from 'node:https';
import type { AddressInfo } from 'node:net';
import type { Duplex } from 'node:stream';
import { closeAll, type Core, createCore, requestURL, serve, serveUpgrade } from './core.js';
import { directOrProxied } from './front.js';
import type { ServerConfig } from './server_config.js';
import { computerAddedMail, mailerOf } from './mail.js';
import { hostName } from './server.js';
import { Passkeys } from './passkeys.js';
import { SecondFactors } from './second_factor.js';
import { SecretBox } from './secret_box.js';
import { passwordAccounts } from './web_accounts.js';

export interface NetworkServer {
  port: number;
  core: Core;
  reloadCertificate(): void; // keeps the old one when the new files do not load
  close(): Promise<void>;
}

function tlsFiles(config: ServerConfig): { cert: Buffer; key: Buffer } {
  return { cert: readFileSync(config.tlsCert), key: readFileSync(config.tlsKey) };
}

export async function startServer(config: ServerConfig): Promise<NetworkServer> {
  const publicURL = config.publicURL!;
  const front = directOrProxied(config.trustProxy, () => publicURL.origin);
  const mailer = mailerOf(config);
  const core = createCore(config, {
    product: 'Tovrin',
    front,
    // The account hears of each computer added to it, so that one it did not add stands out.
    computerAdded: mailer
      ? (email, name, at) => {
          mailer(computerAddedMail(email, name, at, publicURL.origin)).catch((e: unknown) =>
            config.log(
              `mail to ${email} about an added computer failed: ${e instanceof Error ? e.message : String(e)}`,
            ),
          );
        }
      : undefined,
    accounts: (store) =>
      passwordAccounts(store, config, front, {
        product: 'Tovrin',
        secondFactors: new SecondFactors(
          store,
          new SecretBox(config.secretKey),
          config.now,
          `Tovrin ${publicURL.hostname}`,
        ),
        passkeys: new Passkeys(store, config.now, publicURL.origin, 'Tovrin'),
      }),
  });
  const ourHost = publicURL.hostname.toLowerCase();

  const onRequest = (req: IncomingMessage, res: ServerResponse) => {
    const host = hostName(req.headers.host);
    const url = requestURL(req);
    if (!url) {
      res.writeHead(400).end();
      return;
    }
    // Browsers hold on to HTTPS for this host; nothing here is sniffed into another type.
    if (front.secure(req)) res.setHeader('Strict-Transport-Security', 'max-age=31536000');
    res.setHeader('X-Content-Type-Options', 'nosniff');
    // Only the public name: another name pointing here (DNS rebinding) gets nothing.
    if (host !== ourHost) {
      res.on('finish', () => config.log(`${req.method} ${host} ${url.pathname} ${res.statusCode}`));
      res.writeHead(421, { 'Content-Type': 'text/plain' }).end('unknown host\n');
      return;
    }
    if (url.pathname.startsWith('/api/'))
      return serve(core, req, res, host, url, () => core.api.handle(req, res, url.pathname));
    serve(core, req, res, host, url, () => core.web.handle(req, res, url));
  };

  const onUpgrade = (req: IncomingMessage, socket: Duplex, head: Buffer) => {
    socket.on('error', () => socket.destroy());
    const host = hostName(req.headers.host);
    const url = requestURL(req);
    if (!url || host !== ourHost) {
      socket.end(
        'HTTP/1.1 421 Misdirected Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n',
      );
      return;
    }
    // The computer and the browser share the socket path; the role says which side opens it.
    const role = url.searchParams.get('role');
    serveUpgrade(core, socket, host, url, () =>
      role === 'host'
        ? core.relay.upgradeHost(req, socket, head, url)
        : core.relay.upgradeViewer(req, socket, head, url),
    );
  };

  const tls = config.tlsCert !== '';
  const server = tls ? createHTTPSServer(tlsFiles(config), onRequest) : createHTTPServer(onRequest);
  server.on('upgrade', onUpgrade);
  server.requestTimeout = 30_000;
  server.headersTimeout = 20_000;

  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(config.listenPort, config.listenHost, () => resolve());
  });
  const port = (server.address() as AddressInfo).port;
  return {
    port,
    core,
    reloadCertificate: () => {
      if (!tls || !('setSecureContext' in server)) return;
      try {
        // Open connections keep theirs; new ones get the new certificate.
        server.setSecureContext(tlsFiles(config));
        config.log('certificate reloaded');
      } catch (e) {
        config.log(
          `certificate reload failed, keeping the old one: ${e instanceof Error ? e.message : String(e)}`,
        );
      }
    },
    close: () => closeAll(server, core),
  };
}
