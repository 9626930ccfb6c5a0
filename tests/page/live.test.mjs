// The live preview's plan: the plan rebuilt from the live base and the accepted draft (timeline, caption
// track, added sounds, framing, base items moved to a new cut), a pipeline plan shown as made (titles it
// does not carry left to the editor), the playhead between source and output time, and the scene read from
// a plan at an output time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  carriesTitles,
  draftFraming,
  keptPassages,
  outputTimeOf,
  shownPlan,
  sourceTimeOf,
} from '../../renderer/src/editor/live-plan.js';
import { coverCrop, sceneAt } from '../../renderer/src/editor/live-scene.js';

const close = (a, b, eps = 1e-6) => Math.abs(a - b) <= eps;

const proxy = { url: 'http://127.0.0.1:1/t/proxy.mp4', width: 640, height: 360, offsetSec: 0 };
const basePlan = {
  size: { width: 720, height: 1280 },
  duration: 10,
  segments: [{ part: 0, from: 20, to: 30, at: 0, end: 10, rate: 1 }],
  audio: { volume: 1, tracks: [] },
  ass: { titles: '[Events]\nDialogue: 3,0:00:01.00,0:00:02.00,Title,,0,0,0,,Ancien', intro: '[Events]\nintro' },
  layers: { broll: [{ key: 'cut.png', start: 6, end: 8 }], intro: { start: 0, end: 1 } },
  graphics: [{ emoji: '🔥', start: 9, end: 9.5 }],
};
const liveBase = {
  version: 1,
  context: {
    words: [
      { text: 'Salut', start: 21, end: 21.4 },
      { text: 'tout', start: 21.5, end: 21.8 },
      { text: 'coupé', start: 23.5, end: 23.9 },
    ],
    language: 'fr',
  },
  cut: [{ start: 20, end: 30 }],
  sourceRatio: 16 / 9,
};
const editorPlan = (extra = {}) => ({ version: 3, previewPlan: basePlan, liveBase, proxy, files: { 'cut.png': 'trovalex-file://cut.png' }, ...extra });
const draft = {
  version: 3,
  segments: [{ start: 20, end: 23 }, { start: 25, end: 30 }],
  words: [{ start: 21.5, removed: true }],
  addedWords: [{ text: 'Bonjour', start: 25.2, end: 25.7 }],
  titles: [{ text: 'Le titre', start: 1, end: 3, position: 'top' }],
  sfx: [{ userSoundId: 's1', at: 2, volume: 0.5 }],
  anchor: { t: 0, x: 0.3, y: 0.5 },
  originalVolume: 0.8,
};

test('a live base rebuilds the plan from the accepted draft', () => {
  const shown = shownPlan({ plan: editorPlan(), draft, sounds: [{ id: 's1', url: 'https://sounds.example/s1.mp3' }] });
  const { plan } = shown;
  assert.equal(shown.live, true);
  assert.deepEqual(plan.segments, [
    { part: 0, from: 20, to: 23, at: 0, end: 3, rate: 1 },
    { part: 1, from: 25, to: 30, at: 3, end: 8, rate: 1 },
  ]);
  assert.equal(plan.duration, 8);
  assert.deepEqual(plan.clip, { start: 20, end: 30 });
  assert.equal(plan.proxy, proxy, 'the current plan’s proxy');
  assert.deepEqual(plan.audio, { volume: 0.8, tracks: [{ key: 'user-sound:s1', start: 2, gain: -6.021 }] });
  assert.equal(plan.files['user-sound:s1'], 'https://sounds.example/s1.mp3');

  // Captions in output time: the removed word and the cut-out word are gone, the added word lands in the
  // second passage (25.2 s of the source is 3.2 s of the clip); the draft's title is in the same track.
  const events = plan.ass.captions.split('\n').filter((l) => l.startsWith('Dialogue:'));
  assert.equal(events.length, 3);
  assert.match(events[0], /^Dialogue: 1,0:00:01\.00,.*Salut$/);
  assert.match(events[1], /^Dialogue: 1,0:00:03\.20,.*Bonjour$/);
  assert.match(events[2], /^Dialogue: 3,0:00:01\.00,0:00:03\.00,Title,.*Le titre$/);
  assert.ok(!plan.ass.captions.includes('coupé') && !plan.ass.captions.includes('tout'));
  assert.equal(plan.ass.titles, undefined, 'the base plan’s own title track is not shown twice');
  assert.equal(plan.ass.intro, basePlan.ass.intro);

  // The cut changed: base items move with the source they show (6 s of the base is 26 s of the source,
  // 4 s of the new clip); one whose moment is cut out is dropped.
  assert.deepEqual(plan.layers.broll, [{ key: 'cut.png', start: 4, end: 6 }]);
  assert.deepEqual(plan.graphics, [{ emoji: '🔥', start: 7, end: 7.5 }]);

  // Framing: the 9:16 frame cut from the 16:9 source around the draft's anchor.
  const [{ crop }] = plan.frame[0].panes;
  assert.ok(close(crop.w, (9 / 16) / (16 / 9)) && close(crop.x, 0.3 - crop.w / 2) && crop.h === 1);
});

test('the opening title the draft gives the clip is a title of the caption track for its first seconds', () => {
  const titleEvents = (d) => shownPlan({ plan: editorPlan(), draft: d }).plan.ass.captions.split('\n').filter((l) => /^Dialogue: 3,/.test(l));
  const opened = titleEvents({ ...draft, titles: [], opening: { text: 'Ouverture', y: 0.3 } });
  assert.equal(opened.length, 1);
  // From 0 to 3 s, centred at 30 % of the frame's height (1920 × 0.3).
  assert.match(opened[0], /^Dialogue: 3,0:00:00\.00,0:00:03\.00,Title,.*\\pos\(540,576\).*Ouverture$/);
  assert.match(titleEvents({ ...draft, titles: [], opening: { text: 'Ouverture' } })[0], /\\pos\(540,288\)/, 'at the top by default');
  assert.equal(titleEvents({ ...draft, titles: [], opening: { text: 'Ouverture', hidden: true } }).length, 0);
  assert.equal(titleEvents({ ...draft, titles: [], opening: { y: 0.5 } }).length, 0, 'no text, no opening title');
  const short = shownPlan({ plan: editorPlan(), draft: { ...draft, titles: [], segments: [{ start: 20, end: 22 }], opening: { text: 'Ouverture' } } }).plan;
  assert.match(short.ass.captions, /Dialogue: 3,0:00:00\.00,0:00:02\.00,Title/, 'cut to a shorter clip');
  assert.equal(carriesTitles(short, { titles: [] }), true, 'the opening title is not one of the draft’s titles');
});

test('a draft that keeps nothing leaves the last plan; one without live base shows the pipeline’s plan', () => {
  const first = shownPlan({ plan: editorPlan(), draft });
  assert.equal(shownPlan({ plan: editorPlan(), draft: { ...draft, segments: [] }, previous: first }), first);
  const overlapping = { ...draft, segments: [{ start: 20, end: 23 }, { start: 22, end: 30 }] };
  assert.equal(shownPlan({ plan: editorPlan(), draft: overlapping, previous: first }), first);

  // Made by the pipeline for other titles: its Title events are dropped and the editor draws the titles.
  const made = { ...basePlan, ass: { captions: 'a\nDialogue: 1,0:00:00.00,0:00:01.00,Caption,,0,0,0,,mot\nDialogue: 3,0:00:01.00,0:00:02.00,Title,,0,0,0,,Ancien', titles: 'x' } };
  const stale = shownPlan({ plan: editorPlan({ liveBase: null, previewPlan: made }), draft });
  assert.equal(stale.live, false);
  assert.equal(stale.drawTitles, true);
  assert.ok(stale.plan.ass.captions.includes(',mot') && !stale.plan.ass.captions.includes('Ancien'));
  assert.equal(stale.plan.ass.titles, undefined);
  assert.equal(stale.plan.proxy, proxy);

  // Made for these very titles: shown as made.
  const same = { ...made, titles: [{ text: 'Le titre', start: 1.0004, end: 3, position: 'top' }] };
  const fresh = shownPlan({ plan: editorPlan({ liveBase: { version: 2 }, previewPlan: same }), draft });
  assert.equal(fresh.drawTitles, false);
  assert.equal(fresh.plan.ass.captions, made.ass.captions);
  assert.equal(carriesTitles({}, { titles: [] }), true, 'no titles on either side');
});

test('the playhead in output time and back, through the cut the plan follows', () => {
  const shown = { cut: keptPassages([{ start: 20, end: 23 }, { start: 25, end: 30 }]) };
  const cases = [
    [20, 0],
    [22, 2],
    [24, 3], // cut out: the next passage's start
    [26.5, 4.5],
    [10, 0],
    [40, 8],
  ];
  for (const [source, out] of cases) assert.ok(close(outputTimeOf(shown, source), out), `source ${source}`);
  for (const out of [0, 2.5, 3, 7.9]) assert.ok(close(outputTimeOf(shown, sourceTimeOf(shown, out)), out), `output ${out}`);
});

test('framing windows follow reframe changes and the draft’s frames by depth', () => {
  const size = { width: 1080, height: 1920 };
  const frames = draftFraming({
    draft: {
      reframe: [{ from: 2, to: 4, x: 0.9 }],
      layers: [
        { id: 'b', z: 2, src: { x: 0.5, y: 0, w: 0.5, h: 1 }, dst: { x: 0, y: 0.5, w: 1, h: 0.5 }, from: 5 },
        { id: 'a', z: 1, src: { x: 0, y: 0, w: 0.5, h: 1 }, dst: { x: 0, y: 0, w: 1, h: 0.5 }, from: 5 },
      ],
    },
    duration: 8,
    sourceRatio: 16 / 9,
    size,
    anchorX: 0.5,
  });
  assert.deepEqual(frames.map((w) => [w.at, w.end]), [[0, 2], [2, 4], [4, 5], [5, 8]]);
  const w = (9 / 16) / (16 / 9);
  assert.ok(close(frames[0].panes[0].crop.x, 0.5 - w / 2));
  assert.ok(close(frames[1].panes[0].crop.x, 1 - w), 'kept inside the source');
  assert.deepEqual(frames[3].panes.map((p) => p.box.y), [0, 0.5], 'split panes drawn by depth');
});

test('the scene: the proxy filling the frame, image overlays, emoji, title-card darkening', () => {
  assert.deepEqual(coverCrop({ width: 360, height: 640 }, { width: 720, height: 1280 }), { x: 0, y: 0, w: 1, h: 1 });
  const wide = coverCrop({ width: 640, height: 360 }, { width: 1080, height: 1920 });
  assert.ok(close(wide.w, 0.31640625) && close(wide.x, (1 - 0.31640625) / 2));

  const plan = {
    size: { width: 1080, height: 1920 },
    proxy: { width: 360, height: 640 },
    files: { 'logo.png': 'trovalex-file://logo.png', 'clip.mp4': 'http://127.0.0.1:1/clip.mp4' },
    layers: {
      intro: { start: 0, end: 1 },
      broll: [{ key: 'logo.png', start: 2, end: 3, box: { x: 0.1, y: 0.1, w: 0.2, h: 0.2 } }, { key: 'clip.mp4', start: 2, end: 3 }],
    },
    graphics: [{ emoji: '❤️', start: 2, end: 4 }],
    punchIn: [{ start: 2.5, end: 3, zoom: 1.2 }],
  };
  const intro = sceneAt(plan, 0.5);
  assert.equal(intro.darken, 0.45);
  assert.deepEqual(intro.overlays, []);
  const later = sceneAt(plan, 2.6);
  assert.equal(later.darken, 0);
  assert.equal(later.zoom, 1.2);
  // The emoji is drawn on a canvas of the page: without one (here) it is left out.
  assert.deepEqual(later.overlays.map((o) => o.url), ['trovalex-file://logo.png']);
  assert.deepEqual(later.panes, [{ crop: { x: 0, y: 0, w: 1, h: 1 }, box: { x: 0, y: 0, w: 1, h: 1 }, opacity: 1 }]);
});
