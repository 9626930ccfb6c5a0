// The editor's panels, one per tab. Each reads the current draft and changes it through `change` (a function
// from the draft to the next draft); times shown in the clip's own time are taken to source time where the
// draft keeps them so.
import React, { useState } from 'react';
import { MIN_TITLE_SEC, SUBTITLE_STYLE_IDS, round3 } from './draft.js';
import { moveEnd, moveStart, removeRange, splitAt } from './cut.js';
import { Button, Icon, NumberField, Select, Slider, TextField, seconds, textDirection } from './parts.jsx';

const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
const listOf = (v) => (Array.isArray(v) ? v : []);

// ---- Cut ----------------------------------------------------------------------------------------------

export function CutTab({ t, draft, info, change, playhead, seek, mark, selection, lengthSec }) {
  const { min, max } = info.limits;
  const span = Math.max(0.001, max - min);
  const pct = (v) => `${(clamp((v - min) / span, 0, 1) * 100).toFixed(3)}%`;
  const segments = listOf(draft.segments);
  const setSegment = (i, patch) => change((d) => ({ ...d, segments: d.segments.map((s, j) => (j === i ? { ...s, ...patch } : s)) }));
  const onTimeline = (e) => {
    const box = e.currentTarget.getBoundingClientRect();
    if (box.width <= 0) return;
    seek(round3(min + ((e.clientX - box.left) / box.width) * span));
  };
  const passage = selection && selection.kind === 'passage' ? selection : null;
  return (
    <div className="ed-tab-body">
      <h2 className="ed-heading">{t('editor:clipEditor.cutTitle')}</h2>
      <div className="ed-timeline" role="slider" aria-label={t('editor:clipEditor.range')} aria-valuemin={min} aria-valuemax={max}
        aria-valuenow={round3(playhead)} tabIndex={-1} onPointerDown={onTimeline}>
        {segments.map((s, i) => (
          <span key={i} className="ed-kept" style={{ left: pct(s.start), width: `calc(${pct(s.end)} - ${pct(s.start)})` }} />
        ))}
        {passage ? <span className="ed-selected" style={{ left: pct(passage.start), width: `calc(${pct(passage.end)} - ${pct(passage.start)})` }} /> : null}
        {mark !== null ? <span className="ed-mark" style={{ left: pct(mark) }} /> : null}
        <span className="ed-playhead" style={{ left: pct(playhead) }} />
      </div>
      <p className="ed-meta">
        {t('finalEditor.length', { value: (Math.round(lengthSec * 10) / 10).toFixed(1) })}
        {lengthSec < 5 ? <span className="ed-alert"> · {t('editor:clipEditor.rangeTooShort')}</span> : null}
        {lengthSec > 90 ? <span className="ed-alert"> · {t('editor:clipEditor.rangeTooLong')}</span> : null}
      </p>
      <div className="ed-row">
        <Button onClick={() => change((d) => ({ ...d, segments: moveStart(d.segments, playhead, info.limits) }))}>{t('editor:clipEditor.clipStart')}</Button>
        <Button onClick={() => change((d) => ({ ...d, segments: moveEnd(d.segments, playhead, info.limits) }))}>{t('editor:clipEditor.clipEnd')}</Button>
        <Button disabled={segments.length >= 30} onClick={() => change((d) => ({ ...d, segments: splitAt(d.segments, playhead) }))}>
          {t('finalEditor.split')}
        </Button>
        {passage ? (
          <Button kind="btn-danger" onClick={() => change((d) => ({ ...d, segments: removeRange(d.segments, passage.start, passage.end) }))}>
            {t('finalEditor.removeSelection')}
          </Button>
        ) : null}
      </div>
      <p className="ed-help">{t('editor:clipEditor.snapHelp')}</p>
      <p className="ed-help">{t('finalEditor.markHelp')}</p>
      <ol className="ed-list">
        {segments.map((s, i) => (
          <li key={i} className="ed-item">
            <span className="ed-item-name">{t('finalEditor.passage', { n: i + 1 })}</span>
            <NumberField label={t('upload:range.start')} value={s.start} onCommit={(v) => setSegment(i, { start: round3(v) })} />
            <NumberField label={t('upload:range.end')} value={s.end} onCommit={(v) => setSegment(i, { end: round3(v) })} />
            <Button kind="btn-ghost" onClick={() => seek(s.start)} title={t('editor:clipEditor.goTo')}><Icon name="play" /></Button>
            {segments.length > 1 ? (
              <Button kind="btn-ghost" title={t('finalEditor.removePassage')}
                onClick={() => change((d) => ({ ...d, segments: d.segments.filter((_, j) => j !== i) }))}><Icon name="close" /></Button>
            ) : null}
          </li>
        ))}
      </ol>
    </div>
  );
}

// ---- Words and subtitles -----------------------------------------------------------------------------

// The draft with the correction of the word starting at `start` changed by `patch` (null removes it).
function withFix(draft, word, patch) {
  const key = round3(word.start);
  const others = listOf(draft.words).filter((w) => round3(w.start) !== key);
  if (patch === null) return { ...draft, words: others };
  const old = listOf(draft.words).find((w) => round3(w.start) === key) || { start: word.start };
  const fix = { ...old, ...patch };
  if (fix.text === word.original) delete fix.text;
  if (fix.removed === false) delete fix.removed;
  const meaningful = Object.keys(fix).some((k) => k !== 'start');
  return { ...draft, words: meaningful ? [...others, fix] : others };
}

export function WordsTab({ t, draft, words, change, playhead, seek, selection, select }) {
  const [added, setAdded] = useState('');
  const chosen = selection && selection.kind === 'word' ? words.find((w) => round3(w.start) === round3(selection.start)) : null;
  const subtitles = draft.subtitles || {};
  const look = subtitles.look || {};
  const setSubtitles = (patch) =>
    change((d) => {
      const next = { ...(d.subtitles || {}), ...patch };
      for (const k of Object.keys(next)) if (next[k] === undefined) delete next[k];
      return { ...d, subtitles: Object.keys(next).length ? next : null };
    });
  const setLook = (patch) => setSubtitles({ look: { ...look, ...patch } });
  const addWord = () => {
    const text = added.trim();
    if (!text) return;
    const start = round3(playhead);
    change((d) => ({ ...d, addedWords: [...listOf(d.addedWords), { text, start, end: round3(start + 0.5) }] }));
    setAdded('');
  };
  return (
    <div className="ed-tab-body">
      <h2 className="ed-heading">{t('editor:clipEditor.textTitle')}</h2>
      {words.length === 0 ? <p className="ed-meta">{t('editor:clipEditor.noWords')}</p> : <p className="ed-help">{t('editor:clipEditor.textHelp')}</p>}
      {/* The transcript reads in its own script's direction, whatever the page's; each word isolated. */}
      <div className="ed-words" dir={textDirection(words.map((w) => w.text || w.original))}>
        {words.map((w) => {
          const classes = ['ed-word'];
          if (w.removed) classes.push('is-removed');
          if (w.text !== w.original) classes.push('is-fixed');
          if (chosen && chosen.start === w.start) classes.push('is-chosen');
          return (
            <button key={w.start} type="button" dir="auto" className={classes.join(' ')} onClick={() => { select({ kind: 'word', start: w.start }); seek(w.start); }}>
              {w.text || '…'}
            </button>
          );
        })}
      </div>
      {chosen ? (
        <div className="ed-box">
          <p className="ed-label">{t('editor:clipEditor.correctWord')} · <span className="ed-meta">{chosen.original}</span></p>
          <TextField label={t('editor:clipEditor.correct')} value={chosen.text} maxLength={40}
            onCommit={(text) => change((d) => withFix(d, chosen, { text }))} />
          <div className="ed-row">
            <Button onClick={() => change((d) => withFix(d, chosen, { removed: !chosen.removed }))} pressed={Boolean(chosen.removed)}>
              {chosen.removed ? t('finalEditor.restoreWord') : t('finalEditor.removeWord')}
            </Button>
            <Button kind="btn-ghost" onClick={() => change((d) => withFix(d, chosen, null))}>{t('editor:clipEditor.revert')}</Button>
          </div>
        </div>
      ) : null}

      <h3 className="ed-subheading">{t('finalEditor.addedWords')}</h3>
      <div className="ed-row">
        <label className="ed-field ed-grow">
          <span className="sr-only">{t('finalEditor.addWord')}</span>
          <input className="field" type="text" maxLength={40} value={added} placeholder={t('finalEditor.wordHere')}
            onChange={(e) => setAdded(e.target.value)} onKeyDown={(e) => { if (e.key === 'Enter') addWord(); }} />
        </label>
        <Button onClick={addWord} disabled={!added.trim() || listOf(draft.addedWords).length >= 50}>{t('finalEditor.addWord')}</Button>
      </div>
      <ul className="ed-list">
        {listOf(draft.addedWords).map((w, i) => (
          <li key={`${w.start}-${i}`} className="ed-item">
            <span className="ed-item-name" dir="auto">{w.text}</span>
            <span className="ed-meta">{seconds(t, w.start)}</span>
            <Button kind="btn-ghost" title={t('finalEditor.remove')}
              onClick={() => change((d) => ({ ...d, addedWords: d.addedWords.filter((_, j) => j !== i) }))}><Icon name="close" /></Button>
          </li>
        ))}
      </ul>

      <h3 className="ed-subheading">{t('finalEditor.subtitles')}</h3>
      <Select label={t('upload:picker.label')} value={subtitles.styleId || ''}
        options={[['', t('upload:picker.auto')], ...SUBTITLE_STYLE_IDS.map((id) => [id, t(`project:subStyles.${id}.name`)])]}
        onChange={(v) => setSubtitles({ styleId: v || undefined })} />
      <Select label={t('finalEditor.display')} value={subtitles.display || ''}
        options={[['', t('upload:picker.auto')], ['word', t('finalEditor.display.word')], ['group', t('finalEditor.display.group')], ['sentence', t('finalEditor.display.sentence')]]}
        onChange={(v) => setSubtitles({ display: v || undefined })} />
      <Select label={t('upload:picker.maxWords')} value={String(subtitles.maxWords || '')}
        options={[['', t('upload:picker.auto')], ...Array.from({ length: 12 }, (_, i) => [String(i + 1), String(i + 1)])]}
        onChange={(v) => setSubtitles({ maxWords: v ? Number(v) : undefined })} />
      <Select label={t('editor:titles.position')} value={look.position || ''}
        options={[['', t('upload:picker.auto')], ['top', t('editor:titles.at.top')], ['center', t('editor:titles.at.center')], ['lower_third', t('finalEditor.lowerThird')], ['bottom', t('editor:titles.at.bottom')]]}
        onChange={(v) => setLook({ position: v || undefined })} />
      <label className="ed-field">
        <span className="ed-label">{t('upload:picker.accent')}</span>
        <input type="color" value={(look.activeWordColor || '#FFE500').toLowerCase()} onChange={(e) => setLook({ activeWordColor: e.target.value.toUpperCase() })} />
      </label>
    </div>
  );
}

// ---- Titles -------------------------------------------------------------------------------------------

export function TitlesTab({ t, draft, change, clipTime, lengthSec }) {
  const titles = listOf(draft.titles);
  const setTitle = (i, patch) => change((d) => ({ ...d, titles: d.titles.map((x, j) => (j === i ? { ...x, ...patch } : x)) }));
  const add = () => {
    const start = round3(clamp(clipTime, 0, Math.max(0, lengthSec - MIN_TITLE_SEC)));
    const end = round3(Math.min(lengthSec, start + 2));
    change((d) => ({ ...d, titles: [...listOf(d.titles), { text: t('editor:titles.new'), start, end, position: 'center' }] }));
  };
  const opening = draft.opening || null;
  const setOpening = (patch) =>
    change((d) => {
      const next = { ...(d.opening || {}), ...patch };
      for (const k of Object.keys(next)) if (next[k] === undefined) delete next[k];
      return { ...d, opening: Object.keys(next).length ? next : null };
    });
  return (
    <div className="ed-tab-body">
      <div className="ed-row ed-spread">
        <h2 className="ed-heading">{t('editor:finalEditor.tab.titles')}</h2>
        <Button onClick={add} disabled={titles.length >= 10}><Icon name="plus" />{t('editor:titles.add')}</Button>
      </div>
      <ul className="ed-list">
        {titles.map((x, i) => (
          <li key={i} className="ed-box">
            <TextField label={t('editor:titles.text')} value={x.text} maxLength={80} onCommit={(text) => setTitle(i, { text })} />
            <div className="ed-row">
              <NumberField label={t('upload:range.start')} value={x.start} onCommit={(v) => setTitle(i, { start: round3(v) })} />
              <NumberField label={t('upload:range.end')} value={x.end} onCommit={(v) => setTitle(i, { end: round3(v) })} />
              <Select label={t('editor:titles.position')} value={x.position || 'center'}
                options={['top', 'center', 'bottom'].map((p) => [p, t(`editor:titles.at.${p}`)])}
                onChange={(position) => setTitle(i, { position })} />
            </div>
            <div className="ed-row">
              <Button kind="btn-ghost" onClick={() => setTitle(i, { start: round3(clamp(clipTime, 0, lengthSec)) })}>{t('editor:titles.startHere')}</Button>
              <Button kind="btn-ghost" onClick={() => setTitle(i, { end: round3(clamp(clipTime, 0, lengthSec)) })}>{t('editor:titles.endHere')}</Button>
              <Button kind="btn-ghost" holdDouble onClick={() => change((d) => ({ ...d, titles: d.titles.filter((_, j) => j !== i) }))}>
                {t('editor:titles.remove')}
              </Button>
            </div>
          </li>
        ))}
      </ul>
      <h3 className="ed-subheading">{t('editor:titles.opening')}</h3>
      <label className="ed-check">
        <input type="checkbox" checked={Boolean(opening && opening.hidden)} onChange={(e) => setOpening({ hidden: e.target.checked || undefined })} />
        <span>{t('finalEditor.hideOpening')}</span>
      </label>
      <TextField label={t('editor:titles.text')} value={(opening && opening.text) || ''} maxLength={80}
        onCommit={(text) => setOpening({ text: text.trim() ? text : undefined })} />
      {opening ? <Button kind="btn-ghost" onClick={() => change((d) => ({ ...d, opening: null }))}>{t('editor:titles.restoreOpening')}</Button> : null}
    </div>
  );
}

// ---- Framing ------------------------------------------------------------------------------------------

// A place across the picture measured from its other edge, in the slider's steps.
const mirrored = (v) => Math.round((1 - v) * 100) / 100;

export function FrameTab({ t, draft, info, change, rtl }) {
  const anchor = draft.anchor || null;
  const across = anchor ? anchor.x : 0.5;
  const layers = listOf(draft.layers);
  const setAnchor = (patch) => change((d) => ({ ...d, anchor: { t: 0, x: 0.5, y: 0.5, ...(d.anchor || {}), ...patch } }));
  const regions = listOf(info.regions);
  const addFrame = (box) =>
    change((d) => {
      const used = new Set(listOf(d.layers).map((l) => l.id));
      let n = 1;
      while (used.has(`cadre-${n}`)) n += 1;
      const src = box || { x: 0.25, y: 0.25, w: 0.5, h: 0.5 };
      return { ...d, layers: [...listOf(d.layers), { id: `cadre-${n}`, kind: 'manual', src, dst: { x: 0, y: 0, w: 1, h: 1 }, z: 1 }] };
    });
  return (
    <div className="ed-tab-body">
      <h2 className="ed-heading">{t('editor:finalEditor.tab.frame')}</h2>
      <h3 className="ed-subheading">{t('editor:frame.anchor')}</h3>
      {/* The anchor is a point of the picture, which is never mirrored: the point goes where the hand goes.
          In a right-to-left page the slider runs and fills from the right as the page's others do, so it
          holds the point's distance from the picture's right edge. */}
      <Slider label={t('editor:frame.move')} min={0} max={1} step={0.01} value={rtl ? mirrored(across) : across}
        shown={`${Math.round(across * 100)} %`} onChange={(v) => setAnchor({ x: rtl ? mirrored(v) : v })} />
      <Slider label={t('finalEditor.height')} min={0} max={1} step={0.01} value={anchor ? anchor.y : 0.5}
        shown={`${Math.round((anchor ? anchor.y : 0.5) * 100)} %`} onChange={(y) => setAnchor({ y })} />
      {anchor ? <Button kind="btn-ghost" onClick={() => change((d) => ({ ...d, anchor: null }))}>{t('editor:frame.reset')}</Button> : null}
      <div className="ed-row ed-spread">
        <h3 className="ed-subheading">{t('editor:frame.zone')}</h3>
        <Button disabled={layers.length >= 6} onClick={() => addFrame(regions[0] && regions[0].box)}><Icon name="plus" />{t('editor:frame.add')}</Button>
      </div>
      <ul className="ed-list">
        {layers.map((layer, i) => (
          <li key={layer.id} className="ed-item">
            <span className="ed-item-name">{t(`editor:frame.kind.${layer.kind}`)}</span>
            <span className="ed-meta">{layer.id}</span>
            <Button kind="btn-ghost" title={t('editor:frame.remove')}
              onClick={() => change((d) => ({ ...d, layers: d.layers.filter((_, j) => j !== i) }))}><Icon name="close" /></Button>
          </li>
        ))}
      </ul>
    </div>
  );
}

// ---- Effects ------------------------------------------------------------------------------------------

export function EffectsTab({ t, draft, info, change }) {
  const decisions = listOf(info.decisions)
    .map((d) => (typeof d === 'string' ? { id: d } : d))
    .filter((d) => d && typeof d.id === 'string');
  const removed = new Set(listOf(draft.removed));
  const toggle = (id, on) =>
    change((d) => {
      const set = new Set(listOf(d.removed));
      if (on) set.delete(id);
      else set.add(id);
      return { ...d, removed: [...set] };
    });
  return (
    <div className="ed-tab-body">
      <h2 className="ed-heading">{t('finalEditor.tab.effects')}</h2>
      {decisions.length === 0 ? <p className="ed-meta">{t('finalEditor.noEffects')}</p> : null}
      {decisions.map((d) => (
        <label key={d.id} className="ed-check">
          <input type="checkbox" checked={!removed.has(d.id)} onChange={(e) => toggle(d.id, e.target.checked)} />
          <span>{typeof d.label === 'string' ? d.label : typeof d.kind === 'string' ? d.kind : d.id}</span>
        </label>
      ))}
    </div>
  );
}

// ---- Audio --------------------------------------------------------------------------------------------

export function AudioTab({ t, draft, change }) {
  const volume = Number.isFinite(draft.originalVolume) ? draft.originalVolume : 1;
  const tracks = listOf(draft.audio);
  return (
    <div className="ed-tab-body">
      <h2 className="ed-heading">{t('finalEditor.tab.audio')}</h2>
      <Slider label={t('finalEditor.originalVolume')} min={0} max={2} step={0.05} value={volume}
        shown={`${Math.round(volume * 100)} %`} onChange={(v) => change((d) => ({ ...d, originalVolume: Math.round(v * 100) / 100 }))} />
      <ul className="ed-list">
        {tracks.map((track, i) => (
          <li key={`${track.audioId}-${i}`} className="ed-item">
            <span className="ed-item-name">{track.audioId}</span>
            <span className="ed-meta">{seconds(t, track.at)}</span>
            <Button kind="btn-ghost" title={t('finalEditor.remove')}
              onClick={() => change((d) => ({ ...d, audio: d.audio.filter((_, j) => j !== i) }))}><Icon name="close" /></Button>
          </li>
        ))}
      </ul>
    </div>
  );
}

// ---- Sound effects ------------------------------------------------------------------------------------

export function SfxTab({ t, draft, info, change, clipTime, lengthSec }) {
  const sounds = listOf(info.sounds);
  const placed = listOf(draft.sfx);
  const nameOf = (id) => (sounds.find((s) => s.id === id) || {}).name || id;
  const setSound = (i, patch) => change((d) => ({ ...d, sfx: d.sfx.map((s, j) => (j === i ? { ...s, ...patch } : s)) }));
  const at = round3(clamp(clipTime, 0, Math.max(0, lengthSec - 0.1)));
  return (
    <div className="ed-tab-body">
      <h2 className="ed-heading">{t('finalEditor.tab.sfx')}</h2>
      {sounds.length === 0 ? <p className="ed-meta">{t('finalEditor.noSounds')}</p> : null}
      <ul className="ed-list">
        {sounds.map((s) => (
          <li key={s.id} className="ed-item">
            <span className="ed-item-name">{s.name}</span>
            {Number.isFinite(s.durationSec) ? <span className="ed-meta">{seconds(t, s.durationSec)}</span> : null}
            <Button disabled={placed.length >= 30} onClick={() => change((d) => ({ ...d, sfx: [...listOf(d.sfx), { userSoundId: s.id, at, volume: 1 }] }))}>
              {t('finalEditor.placeSound')}
            </Button>
          </li>
        ))}
      </ul>
      {placed.length ? <h3 className="ed-subheading">{t('finalEditor.placedSounds')}</h3> : null}
      <ul className="ed-list">
        {placed.map((s, i) => (
          <li key={`${s.userSoundId || s.soundId}-${i}`} className="ed-box">
            <p className="ed-item-name">{nameOf(s.userSoundId || s.soundId)}</p>
            <div className="ed-row">
              <NumberField label={t('finalEditor.at')} value={s.at} onCommit={(v) => setSound(i, { at: round3(v) })} />
              <Slider label={t('finalEditor.volume')} min={0} max={2} step={0.05} value={Number.isFinite(s.volume) ? s.volume : 1}
                shown={`${Math.round((Number.isFinite(s.volume) ? s.volume : 1) * 100)} %`} onChange={(v) => setSound(i, { volume: Math.round(v * 100) / 100 })} />
              <Button kind="btn-ghost" title={t('finalEditor.remove')}
                onClick={() => change((d) => ({ ...d, sfx: d.sfx.filter((_, j) => j !== i) }))}><Icon name="close" /></Button>
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}
