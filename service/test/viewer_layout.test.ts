// The view page's scaling, what it tells the computer about where it shows the picture, and
// the statistics overlay's figures, without a browser.
import { strict as assert } from 'node:assert';
import { describe, test } from 'node:test';
import { pictureLayout, screenOf, startSurface, viewportFields } from '../web/layout.js';
import {
  browserFigures,
  formatBitrate,
  hostFigures,
  rates,
  sampleOf,
  type Sample,
} from '../web/stats.js';

describe('where the picture goes', () => {
  const stage = { width: 1280, height: 756 };
  const screen = { width: 1920, height: 1080 };

  test('Fit shows all, Fill covers and crops, 100% is one computer pixel on one device pixel', () => {
    const cases: [string, Parameters<typeof pictureLayout>, ReturnType<typeof pictureLayout>][] = [
      [
        'Fit: bars above and below',
        [stage, screen, 'Fit', 1],
        { box: { left: 0, top: 18, width: 1280, height: 720 }, scrolls: false },
      ],
      [
        'Fit in a wide stage: bars left and right',
        [{ width: 1280, height: 540 }, screen, 'Fit', 1],
        { box: { left: 160, top: 0, width: 960, height: 540 }, scrolls: false },
      ],
      [
        'Fit in a tall stage: bars above and below',
        [{ width: 640, height: 800 }, screen, 'Fit', 1],
        { box: { left: 0, top: 220, width: 640, height: 360 }, scrolls: false },
      ],
      [
        'Fill: covers, cropped left and right',
        [stage, screen, 'Fill', 1],
        { box: { left: -32, top: 0, width: 1344, height: 756 }, scrolls: false },
      ],
      [
        'Fill in a tall stage: cropped above and below',
        [{ width: 640, height: 800 }, screen, 'Fill', 1],
        {
          box: {
            left: (640 - 1422.222222222222) / 2,
            top: 0,
            width: 1422.222222222222,
            height: 800,
          },
          scrolls: false,
        },
      ],
      [
        '100% larger than the stage: scrolls from the corner',
        [stage, screen, '100%', 1],
        { box: { left: 0, top: 0, width: 1920, height: 1080 }, scrolls: true },
      ],
      [
        '100% at ratio 2: half the CSS pixels, centred',
        [stage, screen, '100%', 2],
        { box: { left: 160, top: 108, width: 960, height: 540 }, scrolls: false },
      ],
      [
        '100% with a bad ratio counts as 1',
        [stage, { width: 640, height: 360 }, '100%', 0],
        { box: { left: 320, top: 198, width: 640, height: 360 }, scrolls: false },
      ],
      ['picture not known yet', [stage, null, 'Fit', 1], null],
      ['stage not laid out', [{ width: 0, height: 0 }, screen, 'Fill', 1], null],
    ];
    for (const [name, args, want] of cases) {
      const got = pictureLayout(...args);
      if (want === null || got === null) {
        assert.equal(got, want, name);
        continue;
      }
      assert.equal(got.scrolls, want.scrolls, name);
      for (const k of ['left', 'top', 'width', 'height'] as const)
        assert.ok(Math.abs(got.box[k] - want.box[k]) < 1e-6, `${name}: ${k} ${got.box[k]}`);
    }
  });

  test('the start surface names the stage in device and CSS pixels', () => {
    assert.deepEqual(startSurface({ width: 1279.6, height: 756.2 }, 1.5, 'Fill', true), {
      width: 1919,
      height: 1134,
      fitMode: 'Fill',
      displayMode: 'matched',
      dpr: 1.5,
      cssWidth: 1280,
      cssHeight: 756,
    });
    assert.equal(startSurface(stage, Number.NaN, 'Fit', false).dpr, 1);
  });

  test('the viewport fields ask for the pixels of the box the picture is drawn in', () => {
    const fields = (v: Record<string, unknown>) => [
      v.viewportWidth,
      v.viewportHeight,
      v.displayMode,
      v.cssWidth,
      v.cssHeight,
      v.devicePixelRatio,
    ];
    const cases: [string, Parameters<typeof viewportFields>, unknown[]][] = [
      ['Fit: the stage', [stage, 2, 'Fit', screen, false], [2560, 1512, 'mac', 1280, 756, 2]],
      [
        'Fill: the covering box',
        [stage, 1, 'Fill', screen, false],
        [1344, 756, 'mac', 1280, 756, 1],
      ],
      [
        '100%: the computer itself',
        [stage, 1, '100%', screen, true],
        [1920, 1080, 'matched', 1280, 756, 1],
      ],
      [
        '100% before the picture is known: the stage',
        [stage, 1, '100%', null, false],
        [1280, 756, 'mac', 1280, 756, 1],
      ],
    ];
    for (const [name, args, want] of cases)
      assert.deepEqual(fields(viewportFields(...args)), want, name);
  });

  test('the screen size of a capture status, only when it names a sound one', () => {
    const cases: [unknown, ReturnType<typeof screenOf>][] = [
      [
        { width: 1280, height: 800, name: 'Matched desktop' },
        { width: 1280, height: 800 },
      ],
      [{ width: 0, height: 800 }, null],
      [{ width: '1280', height: 800 }, null],
      [{ width: Number.POSITIVE_INFINITY, height: 800 }, null],
      [
        { width: 32768, height: 32768 },
        { width: 32768, height: 32768 },
      ],
      [{ width: 32769, height: 800 }, null],
      [[1280, 800], null],
      [null, null],
      [undefined, null],
    ];
    for (const [display, want] of cases)
      assert.deepEqual(
        screenOf({ type: 'capture.status', selectedDisplay: display }),
        want,
        JSON.stringify(display),
      );
  });
});

describe('statistics', () => {
  const report = (
    at: number,
    bytes: number,
    frames: number,
    extra: Record<string, unknown> = {},
  ) => [
    {
      id: 'IT01V',
      type: 'inbound-rtp',
      kind: 'video',
      timestamp: at,
      bytesReceived: bytes,
      framesDecoded: frames,
      frameWidth: 1280,
      frameHeight: 720,
      packetsLost: 3,
      codecId: 'C1',
      ...extra,
    },
    { id: 'IT01A', type: 'inbound-rtp', kind: 'audio', timestamp: at, bytesReceived: 999999 },
    { id: 'C1', type: 'codec', mimeType: 'video/VP9' },
    { id: 'T1', type: 'transport', selectedCandidatePairId: 'P2' },
    {
      id: 'P1',
      type: 'candidate-pair',
      nominated: true,
      state: 'succeeded',
      currentRoundTripTime: 0.5,
    },
    {
      id: 'P2',
      type: 'candidate-pair',
      nominated: true,
      state: 'succeeded',
      currentRoundTripTime: 0.012,
    },
  ];

  test('a sample reads the inbound video and the chosen pair', () => {
    assert.deepEqual(sampleOf(report(1000, 5000, 10)), {
      at: 1000,
      bytes: 5000,
      frames: 10,
      width: 1280,
      height: 720,
      fps: null,
      rttMs: 12,
      codec: 'VP9',
      packetsLost: 3,
    });
    // Without a transport naming its pair, the nominated one that works.
    const bare = report(1000, 5000, 10).filter((s) => s.type !== 'transport');
    assert.equal(sampleOf(bare)?.rttMs, 500);
    assert.equal(sampleOf(report(1000, 5000, 10).filter((s) => s.kind !== 'video')), null);
  });

  test('rates come from two samples, and only from sound ones', () => {
    const a = sampleOf(report(1000, 1_000_000, 100))!;
    const b = sampleOf(report(3000, 2_000_000, 160))!;
    const both = rates(a, b);
    assert.equal(both.bitrate, 4_000_000);
    assert.equal(both.fps, 30);
    const cases: [string, Sample | null, Sample, number | null][] = [
      ['first sample', null, b, null],
      ['same time', b, b, null],
      ['counters went back (a new stream)', b, a, null],
    ];
    for (const [name, before, now, want] of cases)
      assert.equal(rates(before, now).bitrate, want, name);
    // The browser's own frame rate wins where it gives one.
    assert.equal(
      rates(a, sampleOf(report(3000, 2_000_000, 160, { framesPerSecond: 24 }))!).fps,
      24,
    );
  });

  test('figures read as a person reads them', () => {
    const cases: [number | null, string][] = [
      [null, '–'],
      [-1, '–'],
      [850_000, '850 kbit/s'],
      [4_240_000, '4.2 Mbit/s'],
      [18_000_000, '18 Mbit/s'],
    ];
    for (const [bps, want] of cases) assert.equal(formatBitrate(bps), want, String(bps));
    const r = rates(sampleOf(report(1000, 0, 0))!, sampleOf(report(2000, 500_000, 30))!);
    assert.deepEqual(browserFigures(r), [
      ['Frame rate', '30 fps'],
      ['Resolution', '1280 × 720'],
      ['Bitrate', '4.0 Mbit/s'],
      ['Round trip', '12 ms'],
      ['Codec', 'VP9'],
      ['Packets lost', '3'],
    ]);
    assert.ok(browserFigures(null).every(([, v]) => v === '–'));
  });

  test("the computer's figures: its quality, its capture and its timings", () => {
    const quality = {
      type: 'quality.status',
      mode: 'auto',
      state: 'text',
      reason: 'keyboard',
      width: 1280,
      height: 720,
      fps: 30,
      bitrate: 18000000,
      constraint: 'receiver-codec-limit',
      encoderCodec: 'H264',
      encoderProfileLevel: '42e01f',
    };
    const capture = {
      type: 'capture.status',
      state: 'running',
      selectedDisplay: { name: 'Matched desktop', width: 1280, height: 800 },
      captureWidth: 1280,
      captureHeight: 800,
    };
    const measurement = {
      framesEncoded: 200,
      totalEncodeTimeMs: 500,
      captureToEncoderQueueMs: 1.25,
      lastCaptureAgeMs: 40,
      bytesSent: 12_345_678,
      encoderVersion: 'libvpx v1.12.0',
      hostOS: 'linux',
      hostArchitecture: 'amd64',
      agentVersion: '0.1.0-286',
    };
    assert.deepEqual(hostFigures(quality, capture, measurement), [
      ['Quality', 'auto · text (keyboard)'],
      ['Target', '1280 × 720 at 30 fps, 18 Mbit/s'],
      ['Encoder', 'H264 42e01f'],
      ['Limited by', 'receiver-codec-limit'],
      ['Screen', 'Matched desktop 1280 × 800'],
      ['Capture', 'running, 1280 × 800'],
      ['Encode time', '2.5 ms a frame'],
      ['Capture to encoder', '1.3 ms'],
      ['Last capture', '40 ms'],
      ['Sent', '12.3 MB'],
      ['Encoder version', 'libvpx v1.12.0'],
      ['Computer', 'linux · amd64 · 0.1.0-286'],
    ]);
    // Before the first frame the computer sends nulls.
    const early = hostFigures(
      null,
      { state: 'starting', selectedDisplay: null, captureWidth: null, captureHeight: null },
      {
        framesEncoded: 0,
        totalEncodeTimeMs: 0,
        captureToEncoderQueueMs: null,
        lastCaptureAgeMs: null,
        bytesSent: null,
      },
    );
    assert.deepEqual(early, [
      ['Screen', '–'],
      ['Capture', 'starting, –'],
      ['Encode time', '–'],
      ['Capture to encoder', '–'],
      ['Last capture', '–'],
      ['Sent', '–'],
    ]);
    assert.deepEqual(hostFigures(null, null, null), []);
  });
});
