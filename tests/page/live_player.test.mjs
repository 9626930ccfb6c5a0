// The live preview's player in a DOM with stand-in media: the poster still, the first play from the
// start, the other video prepared and started ahead of a jump so that the switch is a swap, a continuing
// segment kept on the same video, a still held half a frame early, the end, one player at a time, the
// subtitles following output time, a play asked for before the first picture, and a video whose engine
// stands while it should play.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { LivePlayer } from '../../renderer/src/editor/live-player.js';

const FRAME_MS = 10;

// A window whose media elements, canvases, clock and animation frames the test drives.
function stage() {
  const dom = new JSDOM('<!doctype html><div id="host"></div><video id="elsewhere"></video>', { pretendToBeVisual: false, url: 'https://app.invalid/' });
  const { window } = dom;
  let clock = 0;
  let frames = [];
  window.requestAnimationFrame = (cb) => {
    frames.push(cb);
    return frames.length;
  };
  window.cancelAnimationFrame = () => {};
  Object.defineProperty(window.performance, 'now', { value: () => clock, configurable: true });
  window.fetch = async () => new Response('', { status: 404 });

  const media = new WeakMap();
  const of = (el) => {
    // stuck: the engine stands, its time not moving while it plays, until it is sought (and whatever it is
    // given while stubborn).
    if (!media.has(el)) media.set(el, { time: 0, paused: true, rate: 1, muted: false, seeks: [], stuck: false, stubborn: false });
    return media.get(el);
  };
  const proto = window.HTMLMediaElement.prototype;
  const prop = (name, get, set) => Object.defineProperty(proto, name, { configurable: true, get, set });
  prop('currentTime', function get() { return of(this).time; }, function set(v) { const m = of(this); m.time = v; m.seeks.push(v); m.stuck &&= m.stubborn; });
  prop('paused', function get() { return of(this).paused; });
  prop('muted', function get() { return of(this).muted; }, function set(v) { of(this).muted = Boolean(v); });
  prop('playbackRate', function get() { return of(this).rate; }, function set(v) { of(this).rate = v; });
  prop('readyState', () => 4);
  prop('seeking', () => false);
  proto.play = function play() { of(this).paused = false; return Promise.resolve(); };
  proto.pause = function pause() { of(this).paused = true; };
  proto.load = () => {};
  Object.defineProperty(window.HTMLVideoElement.prototype, 'videoWidth', { configurable: true, get: () => 640 });
  Object.defineProperty(window.HTMLVideoElement.prototype, 'videoHeight', { configurable: true, get: () => 360 });
  const drawn = [];
  window.HTMLCanvasElement.prototype.getContext = function getContext(kind) {
    if (kind !== '2d') return null;
    return {
      save() {}, restore() {}, fillRect() {}, clearRect() {},
      drawImage: (source, ...args) => drawn.push({ source, args }),
      getImageData: () => ({ data: new Uint8ClampedArray(16 * 16 * 4).fill(200) }),
    };
  };

  // Moves the clock on in frames: playing media advance at their rate (not while they seek), then the frame
  // callbacks run.
  const advance = (ms) => {
    for (let done = 0; done < ms; done += FRAME_MS) {
      clock += FRAME_MS;
      for (const v of window.document.querySelectorAll('video')) {
        const m = of(v);
        if (!m.paused && !v.seeking && !m.stuck) m.time += (FRAME_MS / 1000) * m.rate;
      }
      const run = frames;
      frames = [];
      for (const cb of run) cb(clock);
    }
  };
  return { window, doc: window.document, of, advance, drawn };
}

// Source 10–12, then a jump to 20–22 continued by 22–23, then a still at 30.
const plan = {
  size: { width: 1080, height: 1920 },
  duration: 6,
  segments: [
    { part: 0, from: 10, to: 12, at: 0, end: 2, rate: 1 },
    { part: 1, from: 20, to: 22, at: 2, end: 4, rate: 1 },
    { part: 2, from: 22, to: 23, at: 4, end: 5, rate: 1 },
    { part: 3, from: 30, to: 30, at: 5, end: 6, rate: 0 },
  ],
  audio: { volume: 1, tracks: [] },
  ass: { captions: '[Script Info]\n[Events]\nDialogue: 1,0:00:00.00,0:00:06.00,Caption,,0,0,0,,mot' },
  proxy: { url: 'http://127.0.0.1:1/t/proxy.mp4', width: 640, height: 360, offsetSec: 0 },
  files: {},
};

// prepare(videos) runs before the plan is given.
function playerOn(env, extra = {}, prepare = () => {}) {
  const times = [];
  const ends = [];
  const renderers = [];
  const player = new LivePlayer({
    host: env.doc.getElementById('host'),
    clipKey: 'p1-1',
    onTime: (t) => times.push(t),
    onEnd: () => ends.push(true),
    createRenderer: (options) => {
      const r = { options, times: [], setTrack() {}, addFont() {}, sendMessage() {}, destroy() {} };
      r.setCurrentTime = (paused, time) => r.times.push([paused, time]);
      renderers.push(r);
      return r;
    },
    ...extra,
  });
  prepare([...env.doc.querySelectorAll('#host video')]);
  player.setPlan(plan);
  return { player, times, ends, renderers };
}

const near = (a, b, eps = 0.03) => Math.abs(a - b) <= eps;

test('the player: poster, first play from the start on the video waiting there, prepared swap, kept continuation, still and end', async () => {
  const env = stage();
  const { player, times, ends, renderers } = playerOn(env);
  await new Promise((r) => setImmediate(r));
  const [a, b] = [...env.doc.querySelectorAll('#host video')];
  assert.equal(a.crossOrigin, 'anonymous');
  assert.equal(a.getAttribute('src'), plan.proxy.url);

  player.show(0);
  assert.ok(near(env.of(a).time, 10.6, 1e-9), 'the poster frame at 0.6 s');
  assert.ok(near(env.of(b).time, 10, 1e-9) && env.of(b).paused && env.of(b).muted, 'the other video waits at the start');
  env.advance(1100); // the still is looked at a second after its seek
  assert.ok(env.drawn.some((d) => d.source === a), 'the picture is drawn from the active video');

  env.doc.getElementById('elsewhere').play();
  const seeksOfB = env.of(b).seeks.length;
  player.play(0.3);
  env.advance(20);
  assert.equal(env.doc.getElementById('elsewhere').paused, true, 'other media of the page stop');
  assert.equal(env.of(b).paused, false, 'the first play from the poster starts at 0, on the video waiting there');
  assert.equal(env.of(b).seeks.length, seeksOfB, 'with no seek');
  assert.ok(env.of(b).time < 10.1, `from the start: ${env.of(b).time}`);
  assert.equal(env.of(b).muted, false);
  assert.ok(near(env.of(a).time, 19.85, 1e-9) && env.of(a).paused && env.of(a).muted, 'the still\'s video now waits before the jump');
  env.advance(200);
  assert.ok(env.drawn.at(-1).source === b, 'the picture is drawn from the playing video');

  env.advance(1590); // output 1.81: the other starts 0.19 s before the boundary
  assert.equal(env.of(a).paused, false);
  assert.equal(env.of(a).muted, true);
  const seeksBefore = env.of(a).seeks.length;

  env.advance(300); // past the boundary: the prepared video takes over without seeking
  assert.equal(env.of(a).seeks.length, seeksBefore);
  assert.equal(env.of(a).muted, false);
  assert.equal(env.of(b).paused, true);
  assert.equal(env.of(b).muted, true);

  env.advance(2100); // 22–23 continues 20–22 on the same video
  assert.equal(env.of(a).paused, false);
  assert.equal(env.of(a).seeks.length, seeksBefore);

  env.advance(900); // the still: the video holds half a frame before 30 s
  assert.equal(env.of(a).paused, true);
  assert.ok(near(env.of(a).time, 30 - 1 / 60, 1e-9));

  env.advance(1200);
  assert.equal(ends.length, 1);
  assert.ok(near(times.at(-1), 6, 1e-9), 'the end is reported');
  assert.ok(times.every((t, i) => i === 0 || t >= times[i - 1] - 0.05), 'time goes forward');
  const sent = renderers[0].times;
  assert.ok(sent.some(([paused, t]) => !paused && near(t, 0, 0.02)) && sent.at(-1)[0] === true, 'subtitles follow play and pause');
  player.destroy();
  assert.equal(env.doc.getElementById('host').children.length, 0);
});

test('a closed player lets go of its videos and of the pixels of its canvases', () => {
  const env = stage();
  const host = env.doc.getElementById('host');
  const { player } = playerOn(env);
  const videos = [...host.querySelectorAll('video')];
  const canvases = [...host.querySelectorAll('canvas')];
  assert.equal(videos.length, 2);
  assert.ok(canvases.length >= 2, 'the picture and a subtitle track');
  player.destroy();
  assert.ok(videos.every((v) => !v.hasAttribute('src') && !v.isConnected), 'sources taken away, out of the page');
  assert.ok(canvases.every((c) => c.width === 0 && c.height === 0 && !c.isConnected), 'no pixels kept');
});

test('closed players hand their WebGL canvas on: the page keeps one context, not one per opening', () => {
  const env = stage();
  const host = env.doc.getElementById('host');
  // Each canvas keeps the first context it gave; a WebGL 2 one records its calls.
  const contexts = [];
  const given = new WeakMap();
  const proto = env.window.HTMLCanvasElement.prototype;
  const plain = proto.getContext;
  proto.getContext = function getContext(kind) {
    if (kind !== 'webgl2') return plain.call(this, kind);
    if (!given.has(this)) {
      const ctx = { calls: [], lost: false, canvas: this };
      ctx.gl = new Proxy({}, {
        get(_, name) {
          if (name === 'isContextLost') return () => ctx.lost;
          if (name === 'getExtension') return (n) => (n === 'WEBGL_lose_context' ? { loseContext: () => { ctx.lost = true; } } : null);
          if (name === 'getShaderParameter' || name === 'getProgramParameter') return () => true;
          if (typeof name !== 'string' || name === 'then') return undefined;
          if (/^[A-Z0-9_]+$/.test(name)) return 1;
          return () => {
            ctx.calls.push(name);
            return {};
          };
        },
      });
      contexts.push(ctx);
      given.set(this, ctx.gl);
    }
    return given.get(this);
  };
  const pictureOf = (where) => where.querySelector('canvas.live-canvas');

  const first = playerOn(env);
  assert.equal(host.dataset.compositor, 'webgl2');
  first.player.show(1);
  env.advance(20);
  const canvas = pictureOf(host);
  assert.ok(contexts[0].calls.includes('texImage2D'), 'the still is drawn through WebGL');
  first.player.destroy();
  assert.ok(!canvas.isConnected && canvas.width === 0 && canvas.height === 0, 'out of the page, no pixels kept');
  assert.ok(contexts[0].calls.includes('deleteTexture') && !contexts[0].lost, 'its pictures freed, its context kept');

  for (let opening = 0; opening < 3; opening += 1) {
    const next = playerOn(env);
    assert.equal(pictureOf(host), canvas, 'the next player draws on the same canvas');
    assert.ok(canvas.width > 0 && canvas.height > 0, 'sized again (which clears it)');
    next.player.show(1);
    env.advance(20);
    next.player.destroy();
  }
  assert.equal(contexts.length, 1, 'one context for four openings');

  // Two players at once: the second has its own context; once both are closed, one context is kept.
  const other = env.doc.createElement('div');
  env.doc.body.append(other);
  const a = playerOn(env);
  const b = new LivePlayer({ host: other, clipKey: 'p1-2', createRenderer: () => ({ setTrack() {}, addFont() {}, sendMessage() {}, setCurrentTime() {}, destroy() {} }) });
  assert.equal(contexts.length, 2);
  a.player.destroy();
  b.destroy();
  assert.deepEqual(contexts.map((c) => c.lost), [false, true], 'the extra one is given back to WebKit');

  // A context WebKit took away is not used again.
  contexts[0].lost = true;
  const after = playerOn(env);
  assert.notEqual(pictureOf(host), canvas);
  assert.equal(contexts.length, 3);
  assert.equal(host.dataset.compositor, 'webgl2');
  after.player.destroy();
});

test('a second player pauses the first; a plan change while playing goes on from the same time', () => {
  const env = stage();
  const other = env.doc.createElement('div');
  env.doc.body.append(other);
  const first = playerOn(env);
  const second = new LivePlayer({ host: other, clipKey: 'p1-2', createRenderer: () => ({ setTrack() {}, addFont() {}, sendMessage() {}, setCurrentTime() {}, destroy() {} }) });
  second.setPlan(plan);
  env.advance(1100); // the first picture of each is on the stage
  first.player.play(3);
  env.advance(500);
  assert.ok(near(first.player.t, 3.5, 0.05));
  first.player.setPlan({ ...plan, segments: plan.segments.map((s) => ({ ...s })) });
  env.advance(50);
  assert.ok(near(first.player.t, 3.55, 0.05), 'no jump back to the start');
  second.play(0);
  assert.equal(first.player.playing, false);
  assert.equal(first.ends.length, 1, 'the editor hears the pause');
  first.player.destroy();
  second.destroy();
});

test('the first picture is announced once, when the still is on the stage, or at the first drawing of a play', () => {
  for (const start of ['still', 'play']) {
    const env = stage();
    let drawn = 0;
    const { player } = playerOn(env, { onDrawn: () => (drawn += 1) });
    if (start === 'play') player.play(0);
    assert.equal(drawn, 0, start);
    env.advance(2000);
    assert.equal(drawn, 1, start);
    player.show(3);
    player.play(1);
    env.advance(500);
    assert.equal(drawn, 1, `${start}: once`);
    player.destroy();
  }
});

// Samples read from a video give nothing (a paused video on a loaded machine left without a frame for its
// still), nor those of the picture drawn while `unshown()` says so.
function framelessSamples(env, unshown = () => false) {
  const proto = env.window.HTMLCanvasElement.prototype;
  const plain = proto.getContext;
  proto.getContext = function getContext(kind) {
    const ctx = plain.call(this, kind);
    if (!ctx) return ctx;
    let last = null;
    return {
      ...ctx,
      drawImage: (source, ...args) => {
        last = source;
        ctx.drawImage(source, ...args);
      },
      getImageData: () => ({
        data: new Uint8ClampedArray(16 * 16 * 4).fill((env.frameless && last?.tagName === 'VIDEO') || (unshown() && last?.tagName === 'CANVAS') ? 0 : 200),
      }),
    };
  };
  env.frameless = true;
}

// The video's engine as a test drives it: its ready state, and whether a seek lasts (each seek then lasts
// until the test ends it).
function drivenEngine(env, v, { ready = 4, seeksLast = false } = {}) {
  const engine = { ready, seeking: false };
  const time = Object.getOwnPropertyDescriptor(env.window.HTMLMediaElement.prototype, 'currentTime');
  Object.defineProperty(v, 'readyState', { configurable: true, get: () => engine.ready });
  Object.defineProperty(v, 'seeking', { configurable: true, get: () => engine.seeking });
  Object.defineProperty(v, 'currentTime', {
    configurable: true,
    get() {
      return time.get.call(this);
    },
    set(value) {
      time.set.call(this, value);
      if (seeksLast) engine.seeking = true;
    },
  });
  engine.metadata = () => {
    engine.ready = 4;
    v.dispatchEvent(new env.window.Event('loadedmetadata'));
  };
  engine.seeked = () => {
    engine.seeking = false;
    v.dispatchEvent(new env.window.Event('seeked'));
  };
  return engine;
}

test('a play asked for before the first picture starts once its video knows its length, not after its still: its seek first, its play once the seek has ended; a pause, another player or a failed video drops a play that waits', () => {
  // The paused video gives no frame for its still, whose check would go on for seconds.
  const env = stage();
  framelessSamples(env);
  const starting = [];
  let engine;
  const { player, ends } = playerOn(env, { onStarting: (on) => starting.push(on) }, ([v, w]) => {
    engine = drivenEngine(env, v, { ready: 0, seeksLast: true });
    drivenEngine(env, w, { ready: 0 });
  });
  const [a] = env.doc.querySelectorAll('#host video');
  const host = env.doc.getElementById('host');
  player.play(0);
  assert.equal(host.dataset.state, 'starting');
  assert.deepEqual(starting, [true]);
  env.advance(500);
  assert.equal(env.of(a).paused, true, 'nothing plays before the video knows its length');
  engine.metadata();
  assert.ok(near(env.of(a).seeks.at(-1), 10, 1e-9), `the video is sought to the start at once: ${env.of(a).seeks}`);
  env.advance(300);
  assert.equal(env.of(a).paused, true, 'no play given while the seek lasts');
  engine.seeked();
  assert.equal(env.of(a).paused, false, 'it plays as its seek ends, whatever its still');
  const started = player.t;
  assert.ok(started < 0.15, `it starts from the start: ${started}`);
  env.advance(150); // the video has run a few frames: its picture moves
  assert.equal(host.dataset.state, 'playing');
  assert.deepEqual(starting, [true, false]);
  const from = player.t;
  env.advance(400);
  assert.ok(near(player.t - from, 0.4, 0.05), `output time ${player.t}`);
  assert.equal(ends.length, 0);
  player.destroy();

  // The other video, waiting at the start while the still shows the poster frame, has its picture there
  // first: the play starts on it, with no seek.
  const env1 = stage();
  let other;
  const { player: p1 } = playerOn(env1, {}, ([v, w]) => {
    drivenEngine(env1, v, { ready: 0 });
    other = drivenEngine(env1, w, { ready: 0, seeksLast: true });
  });
  const [, b1] = env1.doc.querySelectorAll('#host video');
  p1.play(0);
  other.metadata();
  assert.ok(near(env1.of(b1).seeks.at(-1), 10, 1e-9), `the other video is sought to the start: ${env1.of(b1).seeks}`);
  env1.advance(200);
  assert.equal(env1.of(b1).paused, true, 'not while its seek lasts');
  other.seeked();
  assert.equal(env1.of(b1).paused, false, 'it plays as it comes there, not at a later frame');
  assert.equal(env1.of(b1).seeks.length, 1, 'with no other seek');
  env1.advance(150);
  assert.equal(env1.doc.getElementById('host').dataset.state, 'playing');
  p1.destroy();

  for (const drop of ['pause', 'other player', 'failed video']) {
    const env2 = stage();
    const heard = [];
    let engine2;
    const { player: p, ends: e } = playerOn(env2, { onStarting: (on) => heard.push(on) }, ([first]) => (engine2 = drivenEngine(env2, first, { ready: 0 })));
    const [v] = env2.doc.querySelectorAll('#host video');
    p.play(2);
    if (drop === 'pause') p.pause();
    else if (drop === 'other player') {
      const box = env2.doc.createElement('div');
      env2.doc.body.append(box);
      const other = new LivePlayer({ host: box, clipKey: 'p1-2', createRenderer: () => ({ setTrack() {}, addFont() {}, sendMessage() {}, setCurrentTime() {}, destroy() {} }) });
      other.setPlan(plan);
      other.play(0);
    } else {
      Object.defineProperty(v, 'error', { configurable: true, value: { code: 4, message: 'no source' } });
      v.dispatchEvent(new env2.window.Event('error'));
    }
    assert.deepEqual(heard, [true, false], drop);
    assert.equal(env2.doc.getElementById('host').dataset.state, 'paused', drop);
    assert.equal(e.length, drop === 'pause' ? 0 : 1, `${drop}: the editor hears that it stopped`);
    if (drop !== 'failed video') engine2.metadata();
    env2.advance(2000);
    assert.equal(env2.of(v).paused, true, `${drop}: the dropped play never starts`);
    p.destroy();
  }
});

test('a video whose time stands while it should play is sought a millisecond on; each nudge waits twice as long as the last; a seek that never ends is sought again, and the play follows', () => {
  // The engine takes the play and stands, not paused, its time not moving: at the first play, or after a
  // second of playing.
  for (const [name, run] of [['first play', 0], ['while playing', 1000]]) {
    const env = stage();
    const heard = [];
    const { player } = playerOn(env, { onStarting: (on) => heard.push(on) });
    const [a, b] = env.doc.querySelectorAll('#host video');
    env.advance(1100);
    player.play(0);
    const m = env.of([a, b].find((v) => !env.of(v).paused));
    env.advance(run);
    m.stuck = true;
    const stoodAt = m.time;
    const seeks = m.seeks.length;
    const outAt = player.t;
    env.advance(2400);
    assert.equal(m.seeks.length, seeks, `${name}: left alone while it may only be slow`);
    assert.ok(Math.abs(player.t - outAt) < 0.05, `${name}: the clock stands with the picture: ${outAt} → ${player.t}`);
    if (run === 0) assert.deepEqual(heard, [true], `${name}: the play still waits`);
    env.advance(200);
    assert.equal(m.seeks.length, seeks + 1, `${name}: brought on`);
    assert.ok(near(m.seeks.at(-1), stoodAt + 0.001, 1e-6), `${name}: from where it stood: ${m.seeks.at(-1)} (${stoodAt})`);
    assert.equal(m.paused, false, `${name}: playing`);
    env.advance(300);
    assert.ok(m.time > stoodAt + 0.2, `${name}: its time runs again`);
    assert.ok(player.t > outAt + 0.2, `${name}: and the clock with it`);
    assert.deepEqual(heard, [true, false], `${name}: the play no longer waits`);

    // Stuck again and not brought on by a nudge: each nudge comes twice as late as the one before, until
    // one brings it on; the next stall is then given the first time again.
    Object.assign(m, { stuck: true, stubborn: true });
    const nudges = () => m.seeks.length;
    const first = nudges();
    const at = [];
    for (let ms = 100; ms <= 18000; ms += 100) {
      env.advance(100);
      if (nudges() > first + at.length) at.push(ms);
    }
    const gaps = at.map((ms, i) => ms - (i ? at[i - 1] : 0));
    assert.deepEqual(gaps.map((g) => Math.round(g / 500) * 500), [2500, 5000, 10000], `${name}: nudged after ${at}`);
    m.stubborn = false;
    env.advance(19400);
    assert.equal(nudges(), first + 3, `${name}: the fourth nudge waits 20 s`);
    env.advance(300);
    assert.ok(nudges() === first + 4 && m.time > m.seeks.at(-1) + 0.1, `${name}: and brings it on`);
    m.stuck = true;
    const last = nudges();
    env.advance(2600);
    assert.equal(nudges(), last + 1, `${name}: a later stall is given the first time again`);
    player.destroy();
  }

  // The first play's seek never ends (the other video's seek to the start has not ended either): sought
  // again, and played once that seek ends.
  const env = stage();
  let engine;
  const { player } = playerOn(env, {}, ([v, w]) => {
    engine = drivenEngine(env, v, { seeksLast: true });
    drivenEngine(env, w, { seeksLast: true });
  });
  const [a] = env.doc.querySelectorAll('#host video');
  engine.seeked();
  env.advance(1100);
  player.play(0);
  const seeks = env.of(a).seeks.length;
  env.advance(2400);
  assert.deepEqual([env.of(a).seeks.length, env.of(a).paused], [seeks, true], 'the seek may only be slow');
  env.advance(200);
  assert.equal(env.of(a).seeks.length, seeks + 1, 'sought again');
  assert.equal(env.of(a).paused, true, 'no play given with that seek');
  engine.seeked();
  assert.equal(env.of(a).paused, false, 'it plays as that seek ends');
  env.advance(300);
  assert.equal(env.doc.getElementById('host').dataset.state, 'playing');
  player.destroy();
});

test('a play waits for its video to run: the stage says so and its clock stands while the seek lasts, and a video that fails or will not play ends it', async () => {
  // The first picture is on the stage (a still at 0.6 s); the other video is still on its way to the start,
  // so the first play seeks the still's video there, and that seek lasts (a preroll on a loaded machine).
  const started = (env, extra = {}) => {
    const heard = [];
    const out = playerOn(env, { onStarting: (on) => heard.push(on), ...extra });
    env.advance(1100);
    const [a, b] = env.doc.querySelectorAll('#host video');
    const engine = { seeking: true };
    for (const v of [a, b]) Object.defineProperty(v, 'seeking', { configurable: true, get: () => engine.seeking });
    out.player.play(0);
    return { ...out, heard, a, engine, host: env.doc.getElementById('host') };
  };

  const env = stage();
  const { player, times, heard, a, engine, host } = started(env);
  env.advance(3000);
  assert.deepEqual(heard, [true], 'the play waits');
  assert.equal(host.dataset.state, 'starting');
  assert.ok(near(player.t, 0, 1e-9) && times.every((t) => t <= 0.6), `the clock stands with the picture: ${player.t}`);
  engine.seeking = false;
  a.dispatchEvent(new env.window.Event('seeked'));
  env.advance(50);
  assert.deepEqual(heard, [true], 'a video that has barely moved has not shown the play yet');
  env.advance(100);
  assert.deepEqual(heard, [true, false], 'its picture moves: the play no longer waits');
  assert.equal(host.dataset.state, 'playing');
  const from = player.t;
  assert.ok(from > 0.05 && from < 0.2, `the clock runs from the video's place: ${from}`);
  env.advance(1000);
  assert.ok(near(player.t, from + 1, 0.05), `then with it: ${player.t}`);
  player.destroy();

  for (const drop of ['failed video', 'refused play']) {
    const env2 = stage();
    let refuse = null;
    const proto = env2.window.HTMLMediaElement.prototype;
    const play = proto.play;
    proto.play = function playOrRefuse() {
      play.call(this);
      return refuse ? Promise.reject(refuse) : Promise.resolve();
    };
    if (drop === 'refused play') refuse = Object.assign(new Error('not allowed'), { name: 'NotAllowedError' });
    const s = started(env2);
    if (drop === 'failed video') {
      Object.defineProperty(s.a, 'error', { configurable: true, value: { code: 4, message: 'no source' } });
      s.a.dispatchEvent(new env2.window.Event('error'));
    } else {
      // The play is given once the seek has ended.
      s.engine.seeking = false;
      s.a.dispatchEvent(new env2.window.Event('seeked'));
    }
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(s.heard, [true, false], drop);
    assert.equal(s.ends.length, 1, `${drop}: the editor hears that it stopped`);
    assert.equal(s.host.dataset.state, 'paused', drop);
    assert.equal(s.player.playing, false, drop);
    if (drop === 'failed video') {
      // Another press on the failed video ends at once, without a wait that could never end.
      s.player.play(0);
      assert.deepEqual([s.heard, s.ends.length], [[true, false], 2], 'a play on a failed video');
    }
    s.player.destroy();
  }

  // A play started just before a jump back in the source runs on into the next segment: its picture moves,
  // whatever the time of the video that shows it.
  const env4 = stage();
  const back = { ...plan, duration: 4, segments: [{ part: 0, from: 20, to: 22, at: 0, end: 2, rate: 1 }, { part: 1, from: 10, to: 12, at: 2, end: 4, rate: 1 }] };
  const heard4 = [];
  const p4 = new LivePlayer({ host: env4.doc.getElementById('host'), clipKey: 'p1-1', onStarting: (on) => heard4.push(on), createRenderer: () => ({ setTrack() {}, addFont() {}, sendMessage() {}, setCurrentTime() {}, destroy() {} }) });
  p4.setPlan(back);
  env4.advance(1100);
  p4.play(1.97);
  env4.advance(200);
  assert.ok(p4.t > 2, `in the next segment: ${p4.t}`);
  assert.deepEqual(heard4, [true, false], 'a play that ran into the next segment');
  assert.equal(env4.doc.getElementById('host').dataset.state, 'playing');
  p4.destroy();

  // A play cut short by a pause is not a refusal.
  const env3 = stage();
  const proto3 = env3.window.HTMLMediaElement.prototype;
  const play3 = proto3.play;
  proto3.play = function playThenAbort() {
    play3.call(this);
    return Promise.reject(Object.assign(new Error('aborted'), { name: 'AbortError' }));
  };
  const s3 = started(env3);
  s3.engine.seeking = false;
  s3.a.dispatchEvent(new env3.window.Event('seeked'));
  await new Promise((r) => setImmediate(r));
  assert.deepEqual([s3.heard, s3.ends.length, s3.player.playing], [[true], 0, true], 'an aborted play() leaves the play waiting');
  s3.player.destroy();
});

test('the added sounds start with the picture: not while the play waits for its video to run', async () => {
  const env = stage();
  // An audio context that runs, without the ducker's worklet; the added sound's start offsets are noted.
  const starts = [];
  const node = () => ({ connect() {}, disconnect() {}, gain: { value: 1, cancelScheduledValues() {}, setValueAtTime() {}, linearRampToValueAtTime() {} } });
  env.window.AudioContext = class {
    constructor() {
      this.state = 'running';
      this.currentTime = 0;
      this.destination = node();
    }
    resume() { return Promise.resolve(); }
    close() { return Promise.resolve(); }
    createGain() { return node(); }
    createMediaElementSource() { return node(); }
    createBufferSource() {
      return { ...node(), start: (when, offset) => starts.push(offset), stop() {} };
    }
    decodeAudioData() { return Promise.resolve({ duration: 30 }); }
  };
  env.window.fetch = async () => new Response(new ArrayBuffer(8));
  const player = new LivePlayer({
    host: env.doc.getElementById('host'),
    clipKey: 'p1-1',
    createRenderer: () => ({ setTrack() {}, addFont() {}, sendMessage() {}, setCurrentTime() {}, destroy() {} }),
  });
  player.setPlan({ ...plan, audio: { volume: 1, tracks: [{ key: 'music', start: 0 }] }, files: { music: 'http://127.0.0.1:1/music.mp3' } });
  env.advance(1100);
  const [a] = env.doc.querySelectorAll('#host video');
  const engine = { seeking: true };
  Object.defineProperty(a, 'seeking', { configurable: true, get: () => engine.seeking });
  player.play(2);
  // The sound's file comes and the graph is made while the seek lasts.
  for (let i = 0; i < 20; i += 1) {
    await new Promise((r) => setImmediate(r));
    env.advance(100);
  }
  assert.deepEqual(starts, [], 'no sound ahead of the picture');
  engine.seeking = false;
  a.dispatchEvent(new env.window.Event('seeked'));
  env.advance(20);
  await new Promise((r) => setImmediate(r));
  assert.equal(starts.length, 1, 'the sound starts with the video');
  assert.ok(near(starts[0], 2, 0.05), `from where the picture is: ${starts[0]}`);
  player.destroy();
});

test('a paused video left without a frame by its seek is sought again, waiting longer each time, three times at most', () => {
  const env = stage();
  // Samples read from a video give nothing while it has no frame; those of the picture drawn, nothing while
  // it fails to show the frame.
  let unshown = false;
  framelessSamples(env, () => unshown);
  const { player } = playerOn(env);
  const [a] = env.doc.querySelectorAll('#host video');
  const seeks = () => env.of(a).seeks;
  const drawsOfA = () => env.drawn.filter((d) => d.source === a).length;

  player.show(1.5);
  const first = seeks().length;
  env.advance(900);
  assert.equal(seeks().length, first, 'the still is given a second first');
  env.advance(200);
  assert.equal(seeks().length, first + 1, 'no frame after a second: sought again');
  assert.ok(near(seeks().at(-1), 11.5, 1e-9), `to the same place: ${seeks().at(-1)}`);
  env.frameless = false;
  const draws = drawsOfA();
  env.advance(2100);
  assert.equal(seeks().length, first + 1, 'the frame came: no more seeks');
  assert.ok(drawsOfA() > draws, 'and the still is drawn again');

  // The video has its frame but the picture drawn from it stays black: sought again too.
  unshown = true;
  player.show(0.8);
  const shownFirst = seeks().length;
  env.advance(1100);
  assert.equal(seeks().length, shownFirst + 1, 'a picture that stays black: sought again');
  unshown = false;
  env.advance(2100);
  assert.equal(seeks().length, shownFirst + 1, 'the picture shows: no more seeks');

  env.frameless = true;
  const before = seeks().length;
  player.show(1);
  env.advance(20000);
  assert.equal(seeks().length - before, 1 + 3, 'one seek, then three more, then the video is left as it is');
  player.play(1);
  player.pause();
  const afterPlay = seeks().length;
  env.advance(5000);
  assert.ok(seeks().length - afterPlay <= 1, 'a pause after playing does not go back to an older still');
  player.destroy();
});
