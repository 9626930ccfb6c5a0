// The live preview's pure parts: timeline mapping, the two proxy players' decisions, sound scheduling and
// graph, the ducker (page kernel and worklet module), the black-picture check, the subtitle tracks and
// the 2D compositor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import {
  CanvasCompositor,
  SoundGraph,
  SubtitleTracks,
  boxPixels,
  createBlackWatch,
  createCompositor,
  createDuckerKernel,
  createPlayerDiagnostics,
  DUCKER_SETTINGS,
  duckerModuleSource,
  emojiImageUrl,
  enterSegment,
  envelopeOps,
  firstPlayFrom,
  loadDucker,
  looksBlack,
  mapTime,
  fontFilesFor,
  partEnvelope,
  posterTime,
  prepareNext,
  rendererTrack,
  RENDERER_READY_MS,
  RENDERER_TRIES,
  scheduleTrack,
  timelineParts,
  trackFontNames,
  trackGain,
  withoutTitleEvents,
} from '../../renderer/src/editor/preview/index.js';

const close = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;

const plan = {
  proxy: { offsetSec: 5 },
  segments: [
    { part: 'a', from: 10, to: 12, at: 0, end: 2, rate: 1 },
    { part: 'a', from: 12, to: 14, at: 2, end: 3, rate: 2 },
    { part: 'b', from: 30, to: 30, at: 3, end: 4, rate: 0 },
    { part: 'c', from: 1, to: 3, at: 4, end: 6, rate: 1, sourceFrom: 100 },
  ],
};

test('output time maps to plan, source and proxy time', () => {
  const cases = [
    [0, 0, 10, 10, 5],
    [1.5, 0, 11.5, 11.5, 6.5],
    [2.5, 1, 13, 13, 8],
    [3.2, 2, 30 - 1 / 60, 30 - 1 / 60, 25 - 1 / 60],
    [5, 3, 2, 101, 96],
  ];
  for (const [t, index, planTime, sourceTime, proxyTime] of cases) {
    const m = mapTime(plan, t);
    assert.equal(m.index, index, `t=${t}`);
    assert.ok(close(m.planTime, planTime) && close(m.sourceTime, sourceTime) && close(m.proxyTime, proxyTime), `t=${t}`);
  }
  assert.equal(mapTime(plan, 6), null);
  assert.equal(mapTime(plan, -0.1), null);
  assert.equal(mapTime({ segments: [{ from: 2, to: 3, at: 0, end: 1, rate: 1 }], proxy: { offsetSec: 9 } }, 0).proxyTime, 0);
  const still = mapTime({ segments: [{ from: 0.01, to: 0.01, at: 0, end: 1, rate: -1 }] }, 0.5);
  assert.deepEqual([still.still, still.planTime], [true, 0]);
});

test('entering a segment: play through, swap, seek or hold a still', () => {
  const [a, b, still, c] = plan.segments;
  const cases = [
    ['continuing segment, active playing', { prev: a, segment: b, needed: 7, active: { time: 7.01, playing: true } }, 'keep', false],
    ['continuing segment, active paused', { prev: a, segment: b, needed: 7, active: { time: 7.01, playing: false } }, 'play', false],
    ['other ready near the time', { prev: still, segment: c, needed: 96, active: { time: 25 }, other: { ready: true, time: 95.8 } }, 'swap', false],
    ['other ready too far', { prev: still, segment: c, needed: 96, active: { time: 25 }, other: { ready: true, time: 95.7 } }, 'play', true],
    ['other not ready', { prev: still, segment: c, needed: 96, active: { time: 96.1 }, other: { ready: false, time: 96 } }, 'play', false],
    ['still, near its frame', { prev: b, segment: still, needed: 25, active: { time: 25.02 } }, 'still', false],
    ['still, far from its frame', { prev: b, segment: still, needed: 25, active: { time: 25.04 } }, 'still', true],
  ];
  for (const [name, input, action, seek] of cases) {
    const d = enterSegment(input);
    assert.deepEqual([d.action, d.seek], [action, seek], name);
  }
  assert.equal(enterSegment({ prev: a, segment: b, needed: 7, active: { time: 7, playing: true } }).rate, 2);
  const inTransition = enterSegment({ segment: c, needed: 96, other: { ready: true, time: 96 }, transition: true });
  assert.equal(inTransition.oldPlays, true);
  // Same plan time but another place in the source: not a continuation.
  const moved = { ...b, sourceFrom: 50 };
  assert.equal(enterSegment({ prev: a, segment: moved, needed: 45, active: { time: 45, playing: true } }).action, 'play');
});

test('the other player waits before the next segment and starts ahead of the boundary', () => {
  const [a, b, still, c] = plan.segments;
  const toC = prepareNext({ segment: still, next: c, offsetSec: 5, otherTime: 0 });
  assert.ok(close(toC.target, 95 - 0.15), 'the proxy time of the next segment\'s first frame, less the preroll');
  assert.equal(toC.seek, true);
  assert.ok(close(toC.startAt, 4 - 0.19));
  const toB = prepareNext({ segment: a, next: b, offsetSec: 5, otherTime: 6.72 });
  assert.ok(close(toB.target, 7 - 0.3), 'the preroll scales with the next rate');
  assert.equal(toB.seek, false, 'within 0.06 s no seek');
  assert.equal(toB.startAt, null, 'a continuing segment needs no early start');
  assert.equal(prepareNext({ segment: b, next: still, offsetSec: 5 }).startAt, null);
  assert.equal(prepareNext({ segment: c, next: undefined }), null);
  assert.equal(posterTime(10), 0.6);
  assert.equal(posterTime(0.8), 0.4);
  assert.deepEqual([firstPlayFrom(0.4, true), firstPlayFrom(0.7, true), firstPlayFrom(0.4, false)], [0, 0.7, 0.4]);
});

test('parts join their playing segments; the video gain fades over min(30 ms, a third of the part)', () => {
  const parts = timelineParts(plan.segments);
  assert.deepEqual(parts, [
    { part: 'a', at: 0, end: 3 },
    { part: 'c', at: 4, end: 6 },
  ]);
  assert.deepEqual(
    partEnvelope({ at: 1, end: 1.06 }).map((p) => Math.round(p.t * 1000)),
    [1000, 1020, 1040, 1060],
  );
  const ops = envelopeOps(parts, 2, 100);
  assert.deepEqual(ops[0], { type: 'set', value: 1, time: 100 });
  assert.deepEqual(
    ops.slice(1).map((o) => [o.type, o.value, Math.round((o.time - 100) * 1000)]),
    [
      ['ramp', 1, 970],
      ['ramp', 0, 1000],
      ['ramp', 0, 2000],
      ['ramp', 1, 2030],
      ['ramp', 1, 3970],
      ['ramp', 0, 4000],
    ],
  );
});

test('added tracks: skipped, cut, looped and faded as the clip plays', () => {
  const at = (track, position, fileDuration = 100) => scheduleTrack(track, { position, clipEnd: 20, fileDuration, now: 50 });
  assert.equal(at({ start: 19.95 }, 0), null, 'starting within 50 ms of the end');
  assert.equal(at({ start: 2, duration: 3 }, 5), null, 'already over');
  assert.equal(at({ start: 0, from: 30 }, 0, 20), null, 'a non-looping track starting past its file');
  const late = at({ start: 4, gain: -6.04 }, 1);
  assert.ok(close(late.when, 50 + 0.02 + 3));
  assert.ok(close(late.duration, 16));
  assert.ok(close(late.gain, 10 ** (-6 / 20)), 'gain rounded to 0.1 dB');
  const looped = at({ start: 2, from: 1, loop: true }, 10, 3);
  assert.equal(looped.loop, true);
  assert.ok(close(looped.offset, (1 + 8) % 3));
  assert.ok(close(looped.stopAt, looped.when + 10), 'repeats until the clip ends');
  const faded = at({ start: 0, duration: 4, fadeIn: 5, fadeOut: 1 }, 0);
  assert.deepEqual(
    faded.envelope.map((o) => [o.type, Math.round(o.value * 1000) / 1000, Math.round((o.time - faded.when) * 1000)]),
    [
      ['set', 0, 0],
      ['ramp', 1, 2000],
      ['ramp', 1, 3000],
      ['ramp', 0, 4000],
    ],
    'fade in capped at half the length',
  );
  const mid = at({ start: 0, duration: 4, fadeIn: 2 }, 1);
  assert.ok(close(mid.envelope[0].value, 0.5), 'starting inside the fade in');
  assert.equal(trackGain(0), 1);
});

// A fake AudioContext recording connections and schedules.
function fakeAudio() {
  const log = [];
  const param = (name) => ({
    value: 1,
    cancelScheduledValues: (t) => log.push([name, 'cancel', t]),
    setValueAtTime: (v, t) => log.push([name, 'set', v, t]),
    linearRampToValueAtTime: (v, t) => log.push([name, 'ramp', v, t]),
  });
  let id = 0;
  const node = (kind) => {
    const n = { kind, id: (id += 1), links: [], connect: (to, out = 0, input = 0) => n.links.push([to, input]) };
    return n;
  };
  const context = {
    currentTime: 10,
    destination: node('destination'),
    createGain: () => Object.assign(node('gain'), { gain: param('gain') }),
    createMediaElementSource: (el) => Object.assign(node('media'), { el }),
    createBufferSource: () =>
      Object.assign(node('source'), {
        start: (when, offset) => log.push(['start', when, offset]),
        stop: (when) => log.push(['stop', when]),
      }),
  };
  return { context, log, node };
}

test('the sound graph: ducked tracks go under the voice, or at their own gain without the ducker', () => {
  const buffers = new Map([['music', { duration: 30 }], ['fx', { duration: 1 }]]);
  const tracks = [
    { key: 'music', start: 0, duck: true, gain: 0 },
    { key: 'fx', start: 0.5 },
    { key: 'missing', start: 0 },
  ];
  {
    const { context } = fakeAudio();
    const graph = new SoundGraph(context, [{}, {}], null);
    assert.deepEqual(graph.duckBus.links.map(([to]) => to), [graph.output], 'duck bus straight to the output');
    graph.playTracks(tracks, buffers, 0, 20);
    assert.equal(graph.playing.length, 2);
    const musicGain = graph.playing[0].links[0][0];
    assert.equal(musicGain.links[0][0], graph.duckBus);
    assert.equal(graph.playing[1].links[0][0].links[0][0], graph.output);
  }
  {
    const { context, node } = fakeAudio();
    const ducker = node('ducker');
    const graph = new SoundGraph(context, [{}, {}], ducker);
    assert.deepEqual(graph.duckBus.links, [[ducker, 0]]);
    assert.ok(graph.master.links.some(([to, input]) => to === ducker && input === 1), 'the master is the key');
    assert.deepEqual(ducker.links, [[graph.output, 0]]);
    assert.equal(graph.videoGains.length, 2);
    assert.ok(graph.videoGains.every((g) => g.links[0][0] === graph.master));
    graph.setMuted(true);
    assert.equal(graph.output.gain.value, 0);
  }
});

test('the ducker kernel: unity below the knee, the ratio above, smooth across', () => {
  const kernel = createDuckerKernel(48000, DUCKER_SETTINGS);
  const rootKnee = Math.sqrt(DUCKER_SETTINGS.knee);
  assert.equal(kernel.gainFor(0), 1);
  assert.equal(kernel.gainFor((0.05 / rootKnee) ** 2 * 0.99), 1);
  // Above the knee: output level = threshold · (level / threshold)^(1/3).
  const level = 0.5;
  const out = level * kernel.gainFor(level * level);
  assert.ok(close(out, 0.05 * (level / 0.05) ** (1 / 3), 1e-9));
  const edge = (0.05 * rootKnee) ** 2;
  assert.ok(close(kernel.gainFor(edge * 0.9999), kernel.gainFor(edge * 1.0001), 1e-3), 'continuous at the knee end');
  const start = (0.05 / rootKnee) ** 2;
  assert.ok(close(kernel.gainFor(start * 1.0001), 1, 1e-3), 'continuous at the knee start');
  let last = 1;
  for (let a = 0.01; a < 1; a += 0.01) {
    const g = kernel.gainFor(a * a);
    assert.ok(g <= last + 1e-12, 'the gain never rises with the level');
    last = g;
  }
});

test('the ducker follows the key with its attack and release, and copies the bed', () => {
  const rate = 48000;
  const kernel = createDuckerKernel(rate, DUCKER_SETTINGS);
  const frames = 128;
  const key = [new Float32Array(frames).fill(0.5), new Float32Array(frames).fill(-0.5)];
  const bed = [new Float32Array(frames).fill(0.2)];
  const out = [new Float32Array(frames), new Float32Array(frames)];
  kernel.process(bed, key, out);
  const a = Math.min(1, 4000 / (30 * rate));
  assert.ok(close(kernel.follower, 0.25 * (1 - (1 - a) ** frames), 1e-9));
  assert.ok(close(out[1][frames - 1], 0.2 * kernel.gainFor(kernel.follower), 1e-6), 'a one-channel bed feeds both outputs');
  assert.ok(out[0][frames - 1] < 0.2);
  const silent = [new Float32Array(4)];
  kernel.process([], key, silent);
  assert.deepEqual([...silent[0]], [0, 0, 0, 0], 'no bed, silence');
  const before = kernel.follower;
  kernel.process(bed, [], [new Float32Array(frames)]);
  const r = Math.min(1, 4000 / (400 * rate));
  assert.ok(close(kernel.follower, before * (1 - r) ** frames, 1e-9), 'release toward 0 without a key');
});

test('the worklet module runs the same kernel and registers "trovalex-ducker"', async () => {
  const registered = {};
  const sandbox = {
    sampleRate: 44100,
    Math,
    AudioWorkletProcessor: class {},
    registerProcessor: (name, cls) => {
      registered[name] = cls;
    },
  };
  vm.runInNewContext(duckerModuleSource(), sandbox);
  const Processor = registered['trovalex-ducker'];
  assert.ok(Processor);
  const p = new Processor();
  const page = createDuckerKernel(44100, DUCKER_SETTINGS);
  const key = [Float32Array.from({ length: 128 }, (_, i) => Math.sin(i / 5))];
  const bed = [new Float32Array(128).fill(0.3), new Float32Array(128).fill(-0.3)];
  const outWorklet = [new Float32Array(128), new Float32Array(128)];
  const outPage = [new Float32Array(128), new Float32Array(128)];
  assert.equal(p.process([bed, key], [outWorklet]), true);
  page.process(bed, key, outPage);
  assert.deepEqual(outWorklet, outPage);

  const urls = [];
  const context = { audioWorklet: { addModule: async (url) => urls.push(['add', url]) } };
  const fakeUrl = { createObjectURL: () => 'blob:ducker', revokeObjectURL: (u) => urls.push(['revoke', u]) };
  class FakeNode {
    constructor(ctx, name, options) {
      Object.assign(this, { name, options });
    }
  }
  const nodeMade = await loadDucker(context, { Blob, URL: fakeUrl, Node: FakeNode });
  assert.equal(nodeMade.name, 'trovalex-ducker');
  assert.equal(nodeMade.options.numberOfInputs, 2);
  assert.deepEqual(urls, [['add', 'blob:ducker'], ['revoke', 'blob:ducker']]);
  const failing = { audioWorklet: { addModule: async () => { throw new Error('no'); } } };
  assert.equal(await loadDucker(failing, { Blob, URL: fakeUrl, Node: FakeNode }), null);
  assert.equal(await loadDucker({}, { Blob, URL: fakeUrl }), null);
});

test('the black-picture check reports two black samples in a row while playing, once', () => {
  const black = new Uint8ClampedArray(16 * 16 * 4);
  const picture = Uint8ClampedArray.from({ length: 16 * 16 * 4 }, (_, i) => (i % 4 === 3 ? 255 : (i * 37) % 256));
  const dark = Uint8ClampedArray.from({ length: 16 * 16 * 4 }, (_, i) => (i % 4 === 3 ? 255 : 6));
  assert.deepEqual([looksBlack(black), looksBlack(dark), looksBlack(picture)], [true, true, false]);
  const watch = createBlackWatch();
  assert.deepEqual(
    [
      watch.sample(black, true),
      watch.sample(picture, true),
      watch.sample(black, true),
      watch.sample(black, false),
      watch.sample(black, true),
      watch.sample(black, true),
      watch.sample(black, true),
      watch.sample(black, true),
    ],
    [false, false, false, false, false, true, false, false],
  );
});

test('player diagnostics are posted once per kind, cut to their limits', async () => {
  const posts = [];
  const report = createPlayerDiagnostics({ clipKey: 'p1-3', fetch: async (url, init) => posts.push([url, JSON.parse(init.body)]), userAgent: 'UA' });
  assert.equal(report('black-picture', 'x'.repeat(600), 'y'.repeat(3000)), true);
  assert.equal(report('black-picture', 'again'), false);
  await new Promise((r) => setImmediate(r));
  assert.equal(posts.length, 1);
  assert.equal(posts[0][0], '/api/clips/p1-3/player-error');
  assert.deepEqual([posts[0][1].message.length, posts[0][1].detail.length, posts[0][1].userAgent], [500, 2000, 'UA']);
});

const TRACK = (font) =>
  [
    '[Script Info]',
    '',
    '[V4+ Styles]',
    'Format: Name, Fontname, Fontsize, PrimaryColour',
    `Style: Caption,${font},84,&H00FFFFFF`,
    'Style: Other,Arial Black,84,&H00FFFFFF',
    '',
    '[Events]',
    'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text',
    'Dialogue: 1,0:00:00.00,0:00:01.00,Caption,,0,0,0,,{\\fnArial}un {\\fnNoto Sans CJK JP}deux',
    'Dialogue: 3,0:00:00.00,0:00:01.00,Title,,0,0,0,,Titre',
    '',
  ].join('\n');

test('subtitle fonts: names read from styles and tags, Arial drawn with Liberation Sans', () => {
  assert.deepEqual(trackFontNames(TRACK('Poppins ExtraBold')), ['poppins extrabold', 'arial black', 'arial', 'noto sans cjk jp']);
  const ready = rendererTrack(TRACK('Arial'));
  assert.match(ready, /^Style: Caption,Liberation Sans,84/m);
  assert.match(ready, /^Style: Other,Arial Black,84/m, 'only the exact name');
  assert.match(ready, /\{\\fnLiberation Sans\}un/);
  assert.deepEqual(fontFilesFor(['arial', 'liberation sans', 'unknown']), []);
  assert.deepEqual(fontFilesFor(['noto sans cjk jp', 'noto emoji']), ['/fonts/ass/NotoSansCJKjp-Bold-common.otf', '/fonts/ass/NotoEmoji-Bold.woff2']);
  assert.deepEqual(fontFilesFor(['poppins extrabold', 'ibm plex mono']), [
    '/fonts/ass/poppins-latin-800-normal.woff2',
    '/fonts/ass/poppins-latin-ext-800-normal.woff2',
    '/fonts/ass/ibm-plex-mono-latin-700-normal.woff2',
    '/fonts/ass/ibm-plex-mono-latin-ext-700-normal.woff2',
  ]);
  assert.doesNotMatch(withoutTitleEvents(TRACK('Arial')), /,Title,/);
  assert.match(withoutTitleEvents(TRACK('Arial')), /,Caption,/);
});

function fakeContainer() {
  const canvases = [];
  const doc = {
    createElement: () => {
      const c = { style: {}, clientWidth: 270, clientHeight: 480, removed: false, remove: () => (c.removed = true) };
      return c;
    },
  };
  return { ownerDocument: doc, appendChild: (c) => canvases.push(c), canvases };
}

test('subtitle tracks: one renderer per track, fonts fetched once, the end card from the last segment', async () => {
  const container = fakeContainer();
  const renderers = [];
  const fetched = [];
  const tracks = new SubtitleTracks({
    container,
    frame: { width: 1080, height: 1920 },
    pixelRatio: () => 2,
    loadFont: async (url) => {
      fetched.push(url);
      return new Uint8Array([1]);
    },
    createRenderer: (options) => {
      const r = { options, calls: [], destroyed: false };
      for (const m of ['setTrack', 'addFont', 'setCurrentTime', 'sendMessage']) r[m] = (...args) => r.calls.push([m, ...args]);
      r.destroy = () => (r.destroyed = true);
      renderers.push(r);
      return r;
    },
  });
  tracks.update({ captions: TRACK('Arial').replace(/\{\\fn[^}]*\}/g, ''), endCard: TRACK('Anton') }, { endCardStart: 12 });
  await new Promise((r) => setImmediate(r));
  assert.equal(renderers.length, 2);
  const [captions, endCard] = renderers;
  assert.equal(captions.options.workerUrl, '/jassub/jassub-worker.js');
  assert.deepEqual(captions.options.availableFonts, {});
  assert.equal(captions.options.fallbackFont, 'liberation sans');
  assert.equal(captions.options.useLocalFonts, false);
  assert.deepEqual(captions.options.fonts, ['/fonts/ass/LiberationSans-Regular.ttf', '/fonts/ass/LiberationSans-Bold.ttf']);
  assert.match(captions.options.subContent, /Style: Caption,Liberation Sans/);
  assert.ok(!captions.calls.some(([m]) => m === 'addFont'), 'Arial needs no added font');
  assert.deepEqual(
    captions.calls.find(([m, target]) => m === 'sendMessage' && target === 'canvas')[2],
    { width: 540, height: 960, videoWidth: 1080, videoHeight: 1920, force: true },
  );
  assert.ok(endCard.calls.some(([m]) => m === 'addFont'));

  tracks.setTime(5, { paused: false, rate: 1 });
  assert.equal(container.canvases[1].style.visibility, 'hidden', 'the end card waits for its start');
  assert.deepEqual(captions.calls.at(-1), ['setCurrentTime', false, 5, 1]);
  tracks.setTime(13);
  assert.equal(container.canvases[1].style.visibility, '');
  assert.deepEqual(endCard.calls.at(-1), ['setCurrentTime', false, 1, 1]);

  tracks.update({ captions: TRACK('Anton') }, { endCardStart: 12 });
  await new Promise((r) => setImmediate(r));
  assert.equal(endCard.destroyed, true);
  assert.equal(container.canvases[1].removed, true);
  assert.ok(captions.calls.some(([m, text]) => m === 'setTrack' && /Style: Caption,Anton/.test(text)));
  await new Promise((r) => setImmediate(r));
  const antonUrls = fetched.filter((u) => u === '/fonts/ass/anton-latin-400-normal.woff2');
  assert.equal(antonUrls.length, 2, 'each renderer gets the font (the page-wide cache fetches it once)');
  tracks.destroy();
  assert.equal(captions.destroyed, true);
});

// Each run of a script the event's font lacks names its shipped font, the same for the preview and the
// export; the rest of the text, drawings and escapes stay as they are.
test('subtitle tracks name the font of every run in another script', () => {
  const doc = (font, text) =>
    rendererTrack(
      ['[V4+ Styles]', 'Format: Name, Fontname, Fontsize', `Style: Caption,${font},84`, 'Style: Title,Anton,76', '', '[Events]',
        'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text',
        `Dialogue: 1,0:00:00.00,0:00:01.00,Caption,,0,0,0,,${text}`, ''].join('\n'),
    )
      .split('\n')
      .filter((l) => /^(Style: Caption|Dialogue)/.test(l))
      .join(' | ')
      .replace('Dialogue: 1,0:00:00.00,0:00:01.00,Caption,,0,0,0,,', '');
  const cases = [
    ['Anton', 'صيف في Paris 2026', 'Style: Caption,Anton,84 | {\\fnDejaVu Sans}صيف في{\\fnAnton} Paris 2026'],
    ['Anton', '{\\1c&H00FFFFFF&}שלום, {\\1c&H00FFFFFF&}עולם',
      'Style: Caption,Anton,84 | {\\1c&H00FFFFFF&}{\\fnLiberation Sans}שלום{\\fnAnton}, {\\1c&H00FFFFFF&}{\\fnLiberation Sans}עולם{\\fnAnton}'],
    ['Arial', 'שלום Привет', 'Style: Caption,Liberation Sans,84 | שלום Привет'],
    ['Noto Sans CJK SC', '我们 2026 年', 'Style: Caption,Noto Sans CJK JP,84 | 我们 2026 年'],
    ['Anton', '今日は、いい天気。OK 서울', 'Style: Caption,Anton,84 | {\\fnNoto Sans CJK JP}今日は、いい天気。{\\fnAnton}OK {\\fnNoto Sans CJK JP}서울{\\fnAnton}'],
    ['Anton', '{\\an7\\p1}m 0 0 l 10 0{\\p0}नमस्ते दुनिया', 'Style: Caption,Anton,84 | {\\an7\\p1}m 0 0 l 10 0{\\p0}{\\fnNoto Sans Devanagari}नमस्ते दुनिया{\\fnAnton}'],
    ['Poppins ExtraBold', '🎉 Bravo 👍🏽 ❤️ ©', 'Style: Caption,Poppins ExtraBold,84 | {\\fnNoto Emoji}🎉{\\fnPoppins ExtraBold} Bravo {\\fnNoto Emoji}👍🏽 ❤️{\\fnPoppins ExtraBold} ©'],
    ['Anton', 'שלום\\Nעולם', 'Style: Caption,Anton,84 | {\\fnLiberation Sans}שלום\\Nעולם{\\fnAnton}'],
    ['Anton', '{\\fnArial}Paris {\\fnDM Serif Display}Привет{\\r}мир', 'Style: Caption,Anton,84 | {\\fnLiberation Sans}Paris {\\fnDM Serif Display}{\\fnLiberation Sans}Привет{\\fnDM Serif Display}{\\r}{\\fnLiberation Sans}мир{\\fnAnton}'],
    ['Anton', 'Bonjour à tous', 'Style: Caption,Anton,84 | Bonjour à tous'],
  ];
  for (const [font, text, want] of cases) assert.equal(doc(font, text), want, text);
});

test('subtitle tracks load the fonts their script runs name; the fallback family stays Liberation Sans', async () => {
  const renderers = [];
  const fetched = [];
  const tracks = new SubtitleTracks({
    container: fakeContainer(),
    loadFont: async (url) => {
      fetched.push(url);
      return new Uint8Array([url.length]);
    },
    createRenderer: (options) => {
      const r = { options, calls: [] };
      for (const m of ['setTrack', 'addFont', 'setDefaultFont', 'setCurrentTime', 'sendMessage']) r[m] = (...args) => r.calls.push([m, ...args]);
      r.destroy = () => {};
      renderers.push(r);
      return r;
    },
  });
  const said = (text) => TRACK('Poppins ExtraBold').replace('{\\fnArial}un {\\fnNoto Sans CJK JP}deux', text);
  const settle = async () => {
    for (let i = 0; i < 3; i += 1) await new Promise((r) => setImmediate(r));
  };
  tracks.update({ captions: said('今日はいい天気') });
  await settle();
  assert.ok(fetched.includes('/fonts/ass/NotoSansCJKjp-Bold-common.otf'));
  for (const [text, file] of [['مرحبا بالعالم', 'DejaVuSans-Bold.ttf'], ['नमस्ते', 'noto-sans-devanagari-devanagari-700-normal.woff2'], ['Bravo 🎉', 'NotoEmoji-Bold.woff2']]) {
    tracks.update({ captions: said(text) });
    await settle();
    assert.ok(fetched.includes(`/fonts/ass/${file}`), `${text}: ${fetched}`);
  }
  const before = fetched.length;
  tracks.update({ captions: said('Привет שלום') });
  await settle();
  assert.equal(fetched.length, before, 'Cyrillic and Hebrew are in Liberation Sans, always loaded');
  tracks.update({ captions: said('我们今天去学习') });
  await settle();
  assert.equal(fetched.filter((u) => u.includes('NotoSansCJK')).length, 1, 'a font is given to a renderer once');
  assert.equal(renderers[0].options.fallbackFont, 'liberation sans');
  assert.ok(!renderers[0].calls.some(([m]) => m === 'setDefaultFont'));
  tracks.destroy();
});

test('a subtitle renderer that never gets ready, fails before it is, or cannot be made is made again on a new canvas', async () => {
  const settle = async () => {
    for (let i = 0; i < 5; i += 1) await new Promise((r) => setImmediate(r));
  };
  // Timers run by hand: a try's deadline passes when the test says so.
  const pending = new Map();
  let nextTimer = 0;
  const timers = {
    setTimeout: (fn, ms) => {
      pending.set(++nextTimer, { fn, ms });
      return nextTimer;
    },
    clearTimeout: (id) => pending.delete(id),
  };
  const runTimers = () => {
    const due = [...pending.entries()];
    pending.clear();
    for (const [, { fn, ms }] of due) {
      assert.equal(ms, RENDERER_READY_MS);
      fn();
    }
  };
  const problems = [];
  const renderers = [];
  const behaviours = [];
  const container = fakeContainer();
  const tracks = new SubtitleTracks({
    container,
    timers,
    loadFont: async () => new Uint8Array([1]),
    onProblem: (...args) => problems.push(args),
    createRenderer: (options, { attempt }) => {
      const behaviour = behaviours.shift();
      if (behaviour === 'throw') throw new Error('worker refused');
      const r = new EventTarget();
      Object.assign(r, { options, attempt, calls: [], destroyed: false, destroy: () => (r.destroyed = true) });
      for (const m of ['setTrack', 'addFont', 'setDefaultFont', 'setCurrentTime', 'sendMessage']) r[m] = (...args) => r.calls.push([m, ...args]);
      renderers.push(r);
      return r;
    },
  });

  // The first worker never answers; the second fails while starting; the third gets ready.
  behaviours.push('silent', 'silent', 'silent');
  tracks.update({ captions: TRACK('Arial') });
  const ready = tracks.tracks.get('captions').ready;
  await settle();
  assert.equal(renderers.length, 1);
  assert.equal(renderers[0].calls.length, 0, 'nothing is asked of a renderer that is not ready');
  runTimers();
  await settle();
  assert.equal(renderers[0].destroyed, true);
  assert.equal(container.canvases[0].removed, true, 'the failed renderer\'s canvas is taken away');
  assert.equal(renderers.length, 2);
  assert.equal(renderers[1].options.canvas, container.canvases[1], 'the next try draws on a new canvas');
  assert.deepEqual(renderers.map((r) => r.attempt), [1, 2]);
  // The text changed while the second try was being made: the ready renderer gets the new one.
  tracks.update({ captions: TRACK('Anton') });
  renderers[1].dispatchEvent(Object.assign(new Event('error'), { error: new Error('wasm instantiate failed') }));
  await settle();
  assert.equal(renderers[1].destroyed, true);
  assert.equal(renderers.length, 3);
  assert.match(renderers[2].options.subContent, /Style: Caption,Anton/);
  tracks.setTime(2, { paused: true });
  renderers[2].dispatchEvent(new Event('ready'));
  assert.equal(await ready, renderers[2]);
  assert.equal(pending.size, 0, 'no deadline is left once the renderer is ready');
  const calls = renderers[2].calls.map(([m]) => m);
  assert.ok(calls.includes('sendMessage') && calls.includes('addFont'), 'the ready renderer gets its size and fonts');
  assert.deepEqual(renderers[2].calls.find(([m]) => m === 'setCurrentTime'), ['setCurrentTime', true, 2, 1]);
  assert.ok(!calls.includes('setTrack'), 'it was made with the text of the moment');
  assert.deepEqual(
    problems.map(([kind, , detail]) => [kind, detail.replace(/:.*$/, '')]),
    [['subtitles', 'captions, try 1 of 3'], ['subtitles', 'captions, try 2 of 3']],
  );
  assert.match(problems[0][2], /not ready after 20 s/);
  assert.match(problems[1][2], /wasm instantiate failed/);
  // An error once ready is told, the renderer is kept.
  renderers[2].dispatchEvent(Object.assign(new Event('error'), { error: new Error('render failed') }));
  assert.equal(renderers[2].destroyed, false);
  assert.deepEqual(problems.at(-1).slice(0, 1), ['subtitles-renderer']);

  // A track whose renderer can never be made stays undrawn after the last try, with no deadline left.
  behaviours.push('throw', 'throw', 'throw', 'throw');
  tracks.update({ captions: TRACK('Anton'), titles: TRACK('Arial') });
  assert.equal(await tracks.tracks.get('titles').ready, null);
  assert.equal(problems.filter(([, , d]) => d.startsWith('titles')).length, RENDERER_TRIES);
  assert.equal(behaviours.length, 1, 'no try beyond the last');
  assert.equal(pending.size, 0);

  // A track removed while its renderer is being made: the renderer made late is destroyed, no deadline stays.
  behaviours.length = 0;
  behaviours.push('silent');
  tracks.update({ captions: TRACK('Anton'), titles: TRACK('Arial'), intro: TRACK('Arial') });
  await settle();
  const intro = renderers.at(-1);
  tracks.update({ captions: TRACK('Anton'), titles: TRACK('Arial') });
  await settle();
  assert.equal(intro.destroyed, true);
  assert.equal(pending.size, 0);
  tracks.destroy();
  assert.equal(renderers[2].destroyed, true);
});

test('the 2D compositor draws panes, elements and the title-card darkening', () => {
  const calls = [];
  const ctx = new Proxy(
    {},
    {
      get: (target, name) => (name in target ? target[name] : (...args) => calls.push([name, ...args])),
      set: (target, name, value) => {
        calls.push([`=${String(name)}`, value]);
        return true;
      },
    },
  );
  const canvas = { width: 540, height: 960, getContext: () => null };
  const video = { videoWidth: 1920, videoHeight: 1080, readyState: 4 };
  const notReady = { videoWidth: 1920, videoHeight: 1080, readyState: 1 };
  new CanvasCompositor(canvas, ctx).draw({
    background: '#102030',
    panes: [
      { source: video, crop: { x: 0.25, y: 0, w: 0.5, h: 1 }, box: { x: 0, y: 0, w: 1, h: 0.5 }, opacity: 0.5 },
      { source: notReady, box: { x: 0, y: 0.5, w: 1, h: 0.5 } },
    ],
    elements: [{ box: { x: 0.1, y: 0.1, w: 0.2, h: 0.1 }, fill: '#ff0000' }],
    darken: 0.4,
  });
  assert.deepEqual(calls.find(([n]) => n === 'fillRect'), ['fillRect', 0, 0, 540, 960]);
  assert.ok(calls.some(([n, v]) => n === '=fillStyle' && v === 'rgb(16, 32, 48)'));
  const draws = calls.filter(([n]) => n === 'drawImage');
  assert.equal(draws.length, 1, 'a video without a picture is not drawn');
  assert.deepEqual(draws[0].slice(2), [480, 0, 960, 1080, 0, 0, 540, 480]);
  assert.ok(calls.some(([n, v]) => n === '=globalAlpha' && v === 0.5));
  assert.ok(calls.some(([n, ...a]) => n === 'fillRect' && a.map(Math.round).join() === [54, 96, 108, 96].join()));
  assert.ok(calls.some(([n, v]) => n === '=globalAlpha' && v === 0.4));

  const zoomed = boxPixels({ x: 0, y: 0, w: 1, h: 1 }, 100, 200, { zoom: 1.2, shake: { x: 0.01, y: 0 } });
  assert.deepEqual(Object.values(zoomed).map((v) => Math.round(v * 1000) / 1000), [-9, -20, 120, 240]);
  assert.equal(createCompositor({ getContext: (kind) => (kind === '2d' ? ctx : null) }).kind, '2d');
  // Emoji are drawn with the system's emoji font on a canvas of the page, never fetched.
  const drawn = [];
  const doc = {
    createElement: () => ({
      getContext: () => ({ fillText: (text) => drawn.push(text) }),
      toDataURL: () => `data:image/png;base64,${drawn.length}`,
    }),
  };
  assert.equal(emojiImageUrl('❤️', doc), 'data:image/png;base64,1');
  assert.equal(emojiImageUrl('❤', doc), 'data:image/png;base64,1', 'drawn once, without the variation selector');
  assert.deepEqual(drawn, ['❤']);
  assert.equal(emojiImageUrl('👍🏽', {}), null);
});
