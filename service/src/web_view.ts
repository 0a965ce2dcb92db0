// The page that views a computer: its toolbar, the picture and the panels that view.js drives.
import type { ServerResponse } from 'node:http';
import { escapeHTML, viewPolicy } from './web_page.js';

export function viewPage(res: ServerResponse, product: string, deviceName: string): void {
  const name = escapeHTML(deviceName);
  const icon = (paths: string) => `<svg viewBox="0 0 24 24" aria-hidden="true">${paths}</svg>`;
  const mode = (value: string, label: string, what: string) =>
    `<button type="button" role="menuitemradio" aria-checked="false" data-mode="${value}" tabindex="-1"><strong>${label}</strong><span class="what">${what}</span></button>`;
  const html = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${name} - ${escapeHTML(product)}</title>
<meta name="viewport" content="width=device-width">
<link rel="stylesheet" href="/view.css">
<script type="module" src="/view.js"></script></head>
<body><header id="bar" class="bar">
<a class="back" href="/" title="Your computers">&#8249;<span class="label">Computers</span></a><strong class="name" title="${name}">${name}</strong>
<span id="status" class="status" role="status" data-state="connecting">Connecting</span>
<span id="input-off" class="pill" hidden>This computer does not accept keyboard and mouse input</span>
<span class="grow"></span>
<div id="tools" class="tools">
<div id="fit" class="seg" role="radiogroup" aria-label="Scaling">
<button type="button" role="radio" aria-checked="true" data-fit="Fit" title="Show the whole screen in the window">Fit</button><button type="button" role="radio" aria-checked="false" data-fit="Fill" title="Fill the window, cropping the edges">Fill</button><button type="button" role="radio" aria-checked="false" data-fit="100%" title="One pixel of the computer on one pixel here">100%</button>
</div>
<button id="match" type="button" role="switch" aria-checked="false" class="switch" title="Resize the computer's desktop to this window"><span class="track" aria-hidden="true"></span><span class="label">Match this window</span></button>
<div class="menu-wrap">
<button id="quality" type="button" aria-haspopup="menu" aria-expanded="false" aria-controls="quality-menu" title="Picture quality">${icon('<path d="M4 7h10M18 7h2M4 17h4M12 17h8"/><circle cx="16" cy="7" r="2"/><circle cx="10" cy="17" r="2"/>')}<span class="label">Quality:</span> <span id="quality-label">Auto</span></button>
<div id="quality-menu" class="menu" role="menu" aria-label="Picture quality" hidden>
${mode('auto', 'Auto', 'Sharp while you read and type, smooth while things move.')}
${mode('balanced', 'Balanced', 'An even mix of sharpness and smoothness.')}
${mode('text', 'Text', 'Sharpest text, fewer frames.')}
${mode('motion', 'Motion', 'Up to 60 frames a second for video and animation.')}
${mode('safe', 'Safe', 'Small and light, for slow networks.')}
<p id="quality-now" class="menu-foot">The computer has not reported its settings yet.</p>
</div></div>
<span id="toolbar-slot" class="tool-slot"></span>
<button id="stats" type="button" aria-pressed="false" aria-controls="stats-panel" title="Statistics">${icon('<path d="M5 20V11M12 20V4M19 20v-6"/>')}<span class="label">Statistics</span></button>
<button id="get-clipboard" type="button" disabled title="Copy the computer's clipboard into this browser">${icon('<rect x="6" y="4" width="12" height="17" rx="2"/><path d="M9 4h6v3H9z"/>')}<span class="label">Get clipboard</span></button>
<button id="fullscreen" type="button" title="Full screen">${icon('<path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5"/>')}<span id="fullscreen-label" class="label">Full screen</span></button>
<button id="disconnect" type="button" class="danger" title="End the session">${icon('<path d="M12 3v8M6.3 7.5a8 8 0 1 0 11.4 0"/>')}<span class="label">Disconnect</span></button>
</div>
</header>
<main id="view" class="view"><div id="stage" tabindex="0" aria-label="Screen of ${name}">
<video id="screen" autoplay muted playsinline></video><img id="cursor" alt="" hidden></div>
<div id="banner" class="banner" role="status" hidden><span id="banner-text"></span><button id="banner-close" type="button">Dismiss</button></div>
<section id="stats-panel" class="stats" aria-label="Statistics" hidden><h3>This browser</h3><dl id="stats-browser"></dl><h3>The computer</h3><dl id="stats-host"></dl></section>
<div id="notice" class="notice"><div class="card"><h2 id="notice-title"></h2><p id="notice-text">Connecting to Tovrin…</p><p id="notice-detail" class="detail"></p>
<div class="actions"><button id="reconnect" type="button" class="primary" hidden>Connect again</button><a class="button" href="/">Your computers</a></div></div></div></main>
<div id="panels" class="panels">
<aside id="clipboard" class="panel" hidden aria-labelledby="clipboard-title">
<h2 id="clipboard-title">Copied on the computer</h2>
<p>This browser did not let Tovrin put it in your clipboard. Copy it from here.</p>
<textarea id="clipboard-text" readonly rows="5" aria-labelledby="clipboard-title"></textarea>
<div class="actions"><button id="clipboard-close" type="button">Close</button><button id="clipboard-copy" type="button" class="primary">Copy</button></div>
</aside>
</div>
<div id="toast" class="toast" role="status" hidden></div></body></html>`;
  res.writeHead(200, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': Buffer.byteLength(html),
    'Cache-Control': 'no-store',
    'Content-Security-Policy': viewPolicy,
    'X-Frame-Options': 'DENY',
    'Referrer-Policy': 'no-referrer',
  });
  res.end(html);
}
