// The certificate authorities the server trusts when it is the client (the doctor's checks,
// the mail server): Node's own list, the system's (/etc/ssl/certs) and NODE_EXTRA_CA_CERTS,
// so that a private CA added to the system or named in that variable is trusted too.
import { readFileSync } from 'node:fs';
import { rootCertificates } from 'node:tls';

const systemBundle = '/etc/ssl/certs/ca-certificates.crt';

function readIfThere(file: string | undefined): string[] {
  if (!file) return [];
  try {
    return [readFileSync(file, 'utf8')];
  } catch {
    return [];
  }
}

let cached: string[] | undefined;

export function trustedCAs(): string[] {
  cached ??= [
    ...rootCertificates,
    ...readIfThere(systemBundle),
    ...readIfThere(process.env.NODE_EXTRA_CA_CERTS),
  ];
  return cached;
}
