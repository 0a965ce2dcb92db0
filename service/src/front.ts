// How a front door sees a request: whether the browser reached it over HTTPS, from which
// address, and under which origin. The local service and the network-facing server differ
// only here and in how they sign people in.
import type { IncomingMessage } from 'node:http';
import type { TLSSocket } from 'node:tls';

export interface Front {
  secure(req: IncomingMessage): boolean;
  clientAddress(req: IncomingMessage): string;
  origin(req: IncomingMessage): string; // this site's origin, as browsers name it
}

function header(req: IncomingMessage, name: string): string {
  const v = req.headers[name];
  return (Array.isArray(v) ? v[v.length - 1] : v) ?? '';
}

// A front door reached directly, or through a reverse proxy whose X-Forwarded-For and
// X-Forwarded-Proto it trusts. The proxy appends the address it saw, so the last entry is
// the one no client can forge.
export function directOrProxied(
  trustProxy: boolean,
  origin: (req: IncomingMessage) => string,
): Front {
  return {
    secure: (req) =>
      (req.socket as TLSSocket).encrypted === true ||
      (trustProxy &&
        header(req, 'x-forwarded-proto').split(',').pop()!.trim().toLowerCase() === 'https'),
    clientAddress: (req) => {
      const forwarded = trustProxy ? header(req, 'x-forwarded-for').split(',').pop()!.trim() : '';
      return forwarded !== '' ? forwarded : (req.socket.remoteAddress ?? '');
    },
    origin,
  };
}
