// The view page's remote control without a browser: picture geometry, wheel deltas, the
// messages it sends and its checks on what the computer sends.
import { strict as assert } from 'node:assert';
import { describe, test } from 'node:test';
import {
  clipboardMessage,
  clipboardTooLarge,
  contentBox,
  cursorPlacement,
  cursorPosition,
  cursorShape,
  deltaLine,
  deltaPage,
  deltaPixel,
  endText,
  endTitle,
  fromPicture,
  isPasteShortcut,
  keyMessage,
  maxClipboardBytes,
  noModifiers,
  sentButton,
  toPicture,
  wheelPixels,
  type CursorShape,
} from '../web/control.js';

describe('picture geometry', () => {
  test('the picture sits centred in its element, with bars where the aspects differ', () => {
    const cases: [string, Parameters<typeof contentBox>, ReturnType<typeof contentBox>][] = [
      [
        'wider element: bars left and right',
        [{ left: 0, top: 50, width: 1000, height: 360 }, 640, 360],
        { left: 180, top: 50, width: 640, height: 360 },
      ],
      [
        'taller element: bars above and below',
        [{ left: 10, top: 0, width: 640, height: 720 }, 1280, 720],
        { left: 10, top: 180, width: 640, height: 360 },
      ],
      [
        'same aspect: no bars',
        [{ left: 0, top: 0, width: 960, height: 540 }, 1920, 1080],
        { left: 0, top: 0, width: 960, height: 540 },
      ],
      ['no video size yet', [{ left: 0, top: 0, width: 960, height: 540 }, 0, 0], null],
      ['element not laid out', [{ left: 0, top: 0, width: 0, height: 0 }, 640, 480], null],
    ];
    for (const [name, args, want] of cases) assert.deepEqual(contentBox(...args), want, name);
  });

  test('client points become picture fractions, clamped, saying whether they were on it', () => {
    const box = { left: 100, top: 20, width: 400, height: 200 };
    const cases: [string, number, number, { x: number; y: number; inside: boolean }][] = [
      ['middle', 300, 120, { x: 0.5, y: 0.5, inside: true }],
      ['top-left corner', 100, 20, { x: 0, y: 0, inside: true }],
      ['bottom-right corner', 500, 220, { x: 1, y: 1, inside: true }],
      ['left bar', 50, 120, { x: 0, y: 0.5, inside: false }],
      ['below', 300, 400, { x: 0.5, y: 1, inside: false }],
      ['not a number', Number.NaN, 120, { x: 0, y: 0.5, inside: false }],
    ];
    for (const [name, cx, cy, want] of cases) assert.deepEqual(toPicture(box, cx, cy), want, name);
  });

  test('fractions go to client points and back, the far edge included', () => {
    const box = { left: 41.796875, top: 46.5, width: 1196.40625, height: 672.97851 };
    for (const [x, y] of [
      [0, 0],
      [1, 1],
      [0.25, 0.75],
      [1 / 3, 2 / 3],
    ] as const) {
      const p = fromPicture(box, x, y);
      const back = toPicture(box, p.clientX, p.clientY);
      assert.equal(back.inside, true, `${x}, ${y}`);
      assert.ok(
        Math.abs(back.x - x) < 1e-9 && Math.abs(back.y - y) < 1e-9 && back.x <= 1 && back.y <= 1,
        `${x}, ${y}`,
      );
    }
  });
});

test('wheel deltas in lines and pages become pixels; no number gives none', () => {
  const cases: [number, number, number, number][] = [
    [120, deltaPixel, 600, 120],
    [-3, deltaLine, 600, -60],
    [1, deltaPage, 600, 600],
    [-0.5, deltaPage, 400, -200],
    [Number.NaN, deltaPixel, 600, 0],
    [Number.POSITIVE_INFINITY, deltaLine, 600, 0],
  ];
  for (const [delta, mode, page, want] of cases)
    assert.equal(wheelPixels(delta, mode, page), want, `${delta} in mode ${mode}`);
});

test('keys carry all four modifiers, pressed or not', () => {
  assert.deepEqual(keyMessage('KeyA', true, noModifiers), {
    type: 'key',
    code: 'KeyA',
    down: true,
    ctrl: false,
    alt: false,
    shift: false,
    meta: false,
  });
  assert.deepEqual(
    keyMessage('Digit1', false, { ctrl: true, alt: true, shift: true, meta: true }),
    {
      type: 'key',
      code: 'Digit1',
      down: false,
      ctrl: true,
      alt: true,
      shift: true,
      meta: true,
    },
  );
});

test('paste shortcuts and the buttons the computer takes', () => {
  const m = (p: Partial<typeof noModifiers>) => ({ ...noModifiers, ...p });
  const pastes: [string, typeof noModifiers, boolean][] = [
    ['KeyV', m({ ctrl: true }), true],
    ['KeyV', m({ ctrl: true, shift: true }), true], // terminals paste with Ctrl+Shift+V
    ['KeyV', m({ meta: true }), true],
    ['Insert', m({ shift: true }), true],
    ['KeyV', noModifiers, false],
    ['KeyV', m({ ctrl: true, alt: true }), false],
    ['Insert', m({ ctrl: true }), false],
    ['KeyC', m({ ctrl: true }), false],
  ];
  for (const [code, mods, want] of pastes)
    assert.equal(isPasteShortcut(code, mods), want, `${code} ${JSON.stringify(mods)}`);
  assert.deepEqual([0, 1, 2, 3, 4, -1].map(sentButton), [true, true, true, false, false, false]);
});

describe('clipboard text to the computer', () => {
  test('goes as one message up to 1 MiB of UTF-8 and within the channel maximum', () => {
    const cases: [string, string, number, boolean][] = [
      ['1 MiB exactly', 'a'.repeat(maxClipboardBytes), 0, true],
      ['1 MiB and one byte', 'a'.repeat(maxClipboardBytes + 1), 0, false],
      ['1 MiB of two-byte letters', 'é'.repeat(maxClipboardBytes / 2), 0, true],
      ['one two-byte letter over', `${'é'.repeat(maxClipboardBytes / 2)}é`, 0, false],
      ['under the channel maximum', 'a'.repeat(1000), 262144, true],
      ['over the channel maximum', 'a'.repeat(300_000), 262144, false],
      // Quotes double in JSON: the message, not the text, must fit.
      ['escaped over the maximum', '"'.repeat(600), 1000, false],
    ];
    for (const [name, text, max, fits] of cases) {
      const m = clipboardMessage(text, max);
      if (fits) assert.deepEqual(m, { data: JSON.stringify({ type: 'clipboard', text }) }, name);
      else assert.deepEqual(m, { error: clipboardTooLarge }, name);
    }
  });
});

describe('what the computer sends about its cursor', () => {
  const png =
    'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  const good = {
    type: 'cursor.shape',
    id: 'k3',
    image: png,
    scale: 1,
    width: 32,
    height: 32,
    hotX: 4,
    hotY: 5,
  };

  test('a shape is drawn only as a PNG data URL of a cursor size', () => {
    assert.deepEqual(cursorShape(good), {
      id: 'k3',
      image: png,
      width: 32,
      height: 32,
      hotX: 4,
      hotY: 5,
    });
    const refused: [string, Record<string, unknown>][] = [
      ['another image type', { ...good, image: png.replace('image/png', 'image/svg+xml') }],
      ['not a data URL', { ...good, image: 'https://example.com/c.png' }],
      ['not base64', { ...good, image: `${png.slice(0, -2)}"><x` }],
      ['over 192 KiB of PNG', { ...good, image: `data:image/png;base64,${'A'.repeat(262148)}` }],
      ['no image', { ...good, image: undefined }],
      ['too wide', { ...good, width: 129 }],
      ['empty', { ...good, height: 0 }],
      ['a fraction of a pixel', { ...good, width: 31.5 }],
      ['a size in a string', { ...good, width: '32' }],
    ];
    for (const [name, m] of refused) assert.equal(cursorShape(m), null, name);
    // A hot spot off the image is taken as the top-left corner.
    assert.deepEqual(cursorShape({ ...good, hotX: 32, hotY: -1 }), {
      id: 'k3',
      image: png,
      width: 32,
      height: 32,
      hotX: 0,
      hotY: 0,
    });
  });

  test('a position needs numbers; it is clamped to the picture and visible only when it says so', () => {
    assert.deepEqual(cursorPosition({ seq: 7, x: 0.5, y: 1.5, visible: true }), {
      seq: 7,
      x: 0.5,
      y: 1,
      visible: true,
    });
    assert.deepEqual(cursorPosition({ seq: -1, x: -0.2, y: 0, visible: 'yes' }), {
      seq: -1,
      x: 0,
      y: 0,
      visible: false,
    });
    assert.equal(cursorPosition({ x: 0.5, y: 0.5, visible: true }), null);
    assert.equal(cursorPosition({ seq: 1, x: '0.5', y: 0.5 }), null);
    assert.equal(cursorPosition({ seq: 1, x: Number.NaN, y: 0.5 }), null);
  });

  test('the cursor is placed by its hot spot at the picture scale, between half and twice its size', () => {
    const shape: CursorShape = { id: '', image: png, width: 20, height: 30, hotX: 2, hotY: 4 };
    const box = { left: 100, top: 50, width: 960, height: 540 };
    const cases: [string, number, ReturnType<typeof cursorPlacement>][] = [
      ['half-size picture', 1920, { left: 579, top: 318, width: 10, height: 15 }],
      ['quarter-size picture: held at half', 3840, { left: 579, top: 318, width: 10, height: 15 }],
      ['same size', 960, { left: 578, top: 316, width: 20, height: 30 }],
      ['four times larger: held at twice', 240, { left: 576, top: 312, width: 40, height: 60 }],
      ['screen size unknown', 0, { left: 578, top: 316, width: 20, height: 30 }],
    ];
    for (const [name, screenWidth, want] of cases) {
      assert.deepEqual(cursorPlacement(box, 0.5, 0.5, shape, screenWidth), want, name);
    }
  });
});

test('the end of a session is told by its reason where the computer gives one', () => {
  const cases: [string, string, string][] = [
    [
      'session.failed',
      'host-offline',
      'The computer is offline. Check that Tovrin is running on it, then connect again.',
    ],
    [
      'session.expired',
      'duration-limit',
      'The session ended after its 10-hour limit. Reconnect from the browser to keep going.',
    ],
    [
      'session.expired',
      'signed-out',
      'This browser was signed out, so the session ended. Sign in again to connect.',
    ],
    [
      'session.failed',
      'media-timeout',
      'The network dropped for more than 8 seconds, so the session ended. Reconnect from the browser once the network is back.',
    ],
    [
      'session.failed',
      'capture-start-failed',
      "This computer can't encode video for the browser. Install the libvpx9 package on it, then connect again.",
    ],
    [
      'session.failed',
      'host-asleep',
      'The computer went to sleep, so the session ended. Wake it, then connect again.',
    ],
    [
      'session.paused',
      'media-timeout',
      'Remote access is paused on this computer. It shares nothing until someone there resumes it.',
    ],
    ['session.failed', 'something-new', 'The session could not continue. Connect again.'],
    ['session.hostStopped', 'host-offline', 'The person at the computer ended the session.'],
    ['session.viewerStopped', 'stopped', 'You disconnected.'],
    ['connection.closed', '1006', 'The connection to Tovrin was lost. Connect again.'],
    ['session.unheard-of', '', 'The session has ended.'],
  ];
  for (const [type, reason, want] of cases)
    assert.equal(endText(type, reason), want, `${type} ${reason}`);
});

test('the heading of an end says whether the session ever went live', () => {
  const cases: [string, boolean, string][] = [
    ['session.failed', false, "Couldn't connect"],
    ['session.failed', true, 'The session ended'],
    ['session.viewerStopped', true, 'Disconnected'],
    ['session.replaced', true, 'Opened in another window'],
    ['session.unheard-of', false, 'The session ended'],
  ];
  for (const [type, live, want] of cases)
    assert.equal(endTitle(type, live), want, `${type} ${live}`);
});
