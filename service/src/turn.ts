// Short-lived TURN credentials the relay server checks with the same shared secret:
// the user name carries its own expiry, the password is an HMAC of the user name.
import { createHmac } from 'node:crypto';
import type { Config } from './config.js';

export interface IceServer {
  urls: string[];
  username: string;
  credential: string;
}

export function turnURL(config: Pick<Config, 'turnHost' | 'turnPort'>): string {
  return `turn:${config.turnHost.toLowerCase()}:${config.turnPort}?transport=udp`;
}

export function relayURLs(config: Pick<Config, 'turnHost' | 'turnPort' | 'turnURLs'>): string[] {
  return config.turnURLs.length > 0 ? [...config.turnURLs] : [turnURL(config)];
}

// The hosts of the relay URLs, lower case, IPv6 without brackets: what the agent may relay
// through. It hears them on its own connection, so a viewer cannot add one.
export function relayHosts(config: Pick<Config, 'turnHost' | 'turnPort' | 'turnURLs'>): string[] {
  const hosts = relayURLs(config).map((url) => {
    const rest = url.slice(url.indexOf(':') + 1).toLowerCase();
    return rest.startsWith('[')
      ? rest.slice(1, rest.indexOf(']'))
      : rest.slice(0, rest.indexOf(':'));
  });
  return [...new Set(hosts)];
}

// A credential for name, valid for the configured lifetime from now, for every relay URL.
export function turnServer(
  config: Pick<
    Config,
    'turnSecret' | 'turnHost' | 'turnPort' | 'turnURLs' | 'turnLifetime' | 'now'
  >,
  name: string,
): IceServer {
  const expiry = Math.floor(config.now() / 1000) + config.turnLifetime;
  const username = `${expiry}:${name}`;
  const credential = createHmac('sha1', config.turnSecret).update(username).digest('base64');
  return { urls: relayURLs(config), username, credential };
}
