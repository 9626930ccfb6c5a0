// The clip editor: the clip's picture, its transport and the seven panels (cut, words, titles, frame,
// effects, audio, sound effects). It talks to /api/clips/<clip key>/editor like a web client: one read at
// mount, a save 800 ms after the last change (only the latest save's answer counts), and the preview plan
// whenever the saved version is newer than the plan in hand. Undo keeps the 100 earlier drafts.
import React, { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { draftBody, draftLength, isObject, round3 } from './draft.js';
import { createHistory } from './history.js';
import { moveEnd, moveStart, removeRange } from './cut.js';
import { editorWords, sourceToClip } from './words.js';
import { createTexts } from './i18n.js';
import { LivePreview } from './LivePreview.jsx';
import { Button, Icon } from './parts.jsx';
import { AudioTab, CutTab, EffectsTab, FrameTab, SfxTab, TitlesTab, WordsTab } from './tabs.jsx';

const SAVE_DELAY_MS = 800;
const PLAN_POLL_MS = 1500;
const PLAN_GIVE_UP_MS = 60000;
const TABS = ['cut', 'words', 'titles', 'frame', 'effects', 'audio', 'sfx'];
const NARROW = '(max-width: 639px)';

const TAB_KEYS = {
  cut: 'finalEditor.tab.cut',
  words: 'finalEditor.tab.words',
  titles: 'editor:finalEditor.tab.titles',
  frame: 'editor:finalEditor.tab.frame',
  effects: 'finalEditor.tab.effects',
  audio: 'finalEditor.tab.audio',
  sfx: 'finalEditor.tab.sfx',
};

const inTextField = (target) =>
  Boolean(target && target.closest && target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]'));
const isApple = () => /Mac|iPhone|iPad/.test(navigator.platform || '');

async function readJson(response) {
  try {
    return await response.json();
  } catch {
    return {};
  }
}

function useNarrow() {
  const query = useMemo(() => (typeof window.matchMedia === 'function' ? window.matchMedia(NARROW) : null), []);
  const [narrow, setNarrow] = useState(Boolean(query && query.matches));
  useEffect(() => {
    if (!query) return undefined;
    const on = () => setNarrow(query.matches);
    query.addEventListener('change', on);
    return () => query.removeEventListener('change', on);
  }, [query]);
  return narrow;
}

export function Editor({ options, controller }) {
  const t = useMemo(() => createTexts(options.locale), [options.locale]);
  const base = `/api/clips/${options.clip.id}/editor`;

  const [load, setLoad] = useState({ status: 'loading', error: null });
  const [info, setInfo] = useState(null);
  const [draft, setDraftState] = useState(null);
  const draftRef = useRef(null);
  const [saved, setSaved] = useState({ version: 0, lengthSec: 0 });
  const [saveState, setSaveState] = useState({ status: 'idle', error: null });
  const [plan, setPlan] = useState(null);
  const [planState, setPlanState] = useState('idle');
  const [playhead, setPlayhead] = useState(0);
  const [playing, setPlaying] = useState(false);
  // A press of Play while the preview plan is still on its way (its proxy is being made: seconds, tens of
  // seconds on a busy machine): kept, shown on the button, and honoured once the plan is there.
  const [playAsked, setPlayAsked] = useState(false);
  // Playing was asked for and the picture does not move yet: the stage waits for its first picture, a seek,
  // its video to run. Set with each play, cleared by the stage once its picture moves.
  const [starting, setStarting] = useState(false);
  const [mark, setMark] = useState(null);
  const [selection, setSelection] = useState(null);
  const [tab, setTab] = useState('cut');
  const [notice, setNotice] = useState(null);
  const [acting, setActing] = useState(null);
  const [, setHistoryTick] = useState(0);
  const narrow = useNarrow();

  const history = useRef(createHistory());
  const saveTimer = useRef(null);
  const saveSeq = useRef(0);
  const changeSeq = useRef(0);
  const planAsked = useRef(-1);
  const planTimer = useRef(null);
  const alive = useRef(true);

  const apply = (next) => {
    draftRef.current = next;
    setDraftState(next);
  };

  // ---- Saving -------------------------------------------------------------------------------------

  const save = useCallback(
    (toSave) => {
      const seq = ++saveSeq.current;
      const changeAt = changeSeq.current;
      setSaveState({ status: 'saving', error: null });
      // The request goes out at once (the local layer takes a text body on the spot).
      const sent = fetch(base, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(draftBody(toSave)) });
      return (async () => {
        let response = null;
        let body = {};
        try {
          response = await sent;
          body = await readJson(response);
        } catch {
          response = null;
        }
        if (!alive.current || seq !== saveSeq.current) return;
        if (response && response.ok && isObject(body.edit)) {
          setSaved({ version: body.version, lengthSec: body.lengthSec });
          if (changeSeq.current === changeAt) apply(body.edit);
          setSaveState({ status: saveTimer.current ? 'waiting' : 'saved', error: null });
        } else {
          setSaveState({ status: 'error', error: (body && body.error) || t('finalEditor.saveError') });
        }
      })();
    },
    [base, t],
  );

  const scheduleSave = useCallback(
    (next, delay) => {
      if (saveTimer.current) clearTimeout(saveTimer.current);
      setSaveState((s) => (s.status === 'saving' ? s : { status: 'waiting', error: null }));
      saveTimer.current = setTimeout(() => {
        saveTimer.current = null;
        save(next);
      }, delay);
    },
    [save],
  );

  // Sends a save that is still waiting for its delay; answers the save's end.
  const flushSave = useCallback(() => {
    if (!saveTimer.current) return Promise.resolve();
    clearTimeout(saveTimer.current);
    saveTimer.current = null;
    return save(draftRef.current);
  }, [save]);

  useEffect(() => {
    if (controller) controller.flush = flushSave;
  }, [controller, flushSave]);

  const change = useCallback(
    (update) => {
      const before = draftRef.current;
      if (!before) return;
      const next = typeof update === 'function' ? update(before) : update;
      if (!next || next === before) return;
      history.current.record(before, Date.now());
      changeSeq.current += 1;
      apply(next);
      setHistoryTick((n) => n + 1);
      scheduleSave(next, SAVE_DELAY_MS);
    },
    [scheduleSave],
  );

  const undo = useCallback(() => {
    const previous = history.current.undo(draftRef.current);
    if (!previous) return;
    changeSeq.current += 1;
    apply(previous);
    setHistoryTick((n) => n + 1);
    scheduleSave(previous, 0);
  }, [scheduleSave]);

  const redo = useCallback(() => {
    const next = history.current.redo(draftRef.current);
    if (!next) return;
    changeSeq.current += 1;
    apply(next);
    setHistoryTick((n) => n + 1);
    scheduleSave(next, 0);
  }, [scheduleSave]);

  // ---- Loading ------------------------------------------------------------------------------------

  useEffect(() => {
    alive.current = true;
    (async () => {
      let response = null;
      let body = {};
      try {
        response = await fetch(base);
        body = await readJson(response);
      } catch {
        response = null;
      }
      if (!alive.current) return;
      if (!response || !response.ok || !isObject(body.edit)) {
        setLoad({ status: 'error', error: (body && body.error) || t('finalEditor.loadError') });
        return;
      }
      setInfo(body);
      apply(body.edit);
      setSaved({ version: Number.isFinite(body.edit.version) ? body.edit.version : 0, lengthSec: body.lengthSec });
      const first = Array.isArray(body.edit.segments) && body.edit.segments[0];
      if (first && Number.isFinite(first.start)) setPlayhead(first.start);
      setLoad({ status: 'ready', error: null });
    })();
    return () => {
      alive.current = false;
      if (saveTimer.current) clearTimeout(saveTimer.current);
      if (planTimer.current) clearTimeout(planTimer.current);
    };
  }, [base, t]);

  // ---- Preview plan -------------------------------------------------------------------------------

  const askPlan = useCallback(
    async (version, since) => {
      planAsked.current = version;
      setPlanState('asking');
      let response = null;
      let body = {};
      try {
        response = await fetch(`${base}/plan`);
        body = await readJson(response);
      } catch {
        response = null;
      }
      if (!alive.current) return;
      if (response && response.ok && body.status === 'ready') {
        if (isObject(body.previewPlan) && isObject(body.proxy)) {
          const liveBase = isObject(body.liveBase) && body.liveBase.version === 1 ? body.liveBase : null;
          setPlan({ version: body.version, previewPlan: body.previewPlan, liveBase, proxy: body.proxy, files: body.files || {} });
          setPlanState('idle');
        } else setPlanState('unavailable');
      } else if (response && response.ok && body.status === 'rendering') {
        if (Date.now() - since >= PLAN_GIVE_UP_MS) {
          setPlanState('gaveup');
          return;
        }
        setPlanState('rendering');
        planTimer.current = setTimeout(() => askPlan(version, since), PLAN_POLL_MS);
      } else setPlanState('unavailable');
    },
    [base],
  );

  useEffect(() => {
    if (load.status !== 'ready' || planState !== 'idle') return;
    if (saveState.status === 'saving' || saveState.status === 'waiting') return;
    if (planAsked.current >= saved.version) return;
    askPlan(saved.version, Date.now());
  }, [load.status, planState, saveState.status, saved.version, askPlan]);

  const retryPreview = () => {
    setPlanState('idle');
    planAsked.current = -1;
    if (draftRef.current) save(draftRef.current);
  };

  // ---- Playhead and keys --------------------------------------------------------------------------

  // The plan may still come: the picture plays from it, so playing waits for it.
  const planWaiting = plan === null && planState !== 'unavailable' && planState !== 'gaveup';

  // Play and pause, from the button and the space bar. While the plan is on its way the press is kept (a
  // second press takes it back) and playing starts when the plan comes, or when it is known not to come
  // (the plain preview then plays).
  const gettingReady = playAsked || (playing && starting);
  // The sign stands from the press on, with no frame between the press and the stage's own word.
  const startPlaying = () => {
    setStarting(true);
    setPlaying(true);
  };
  const togglePlay = () => {
    if (playing) setPlaying(false);
    else if (planWaiting) setPlayAsked((asked) => !asked);
    else startPlaying();
  };
  const togglePlayRef = useRef(togglePlay);
  togglePlayRef.current = togglePlay;

  useEffect(() => {
    if (!playAsked || planWaiting) return;
    setPlayAsked(false);
    startPlaying();
  }, [playAsked, planWaiting]);

  const seek = useCallback((sourceSec) => {
    setPlaying(false);
    setPlayAsked(false);
    setPlayhead(sourceSec);
  }, []);

  const segments = draft && Array.isArray(draft.segments) ? draft.segments : [];
  const lengthSec = draft ? draftLength(draft) : 0;
  const place = sourceToClip(playhead, segments);
  const clipTime = place ? place.time : 0;

  const removeSelected = useCallback(() => {
    if (!selection) return;
    if (selection.kind === 'passage') {
      change((d) => ({ ...d, segments: removeRange(d.segments, selection.start, selection.end) }));
      setSelection(null);
    } else if (selection.kind === 'word') {
      const key = round3(selection.start);
      change((d) => {
        const words = Array.isArray(d.words) ? d.words : [];
        const old = words.find((w) => round3(w.start) === key) || { start: selection.start };
        return { ...d, words: [...words.filter((w) => round3(w.start) !== key), { ...old, removed: true }] };
      });
    }
  }, [selection, change]);

  useEffect(() => {
    if (load.status !== 'ready') return undefined;
    const onKey = (e) => {
      if (inTextField(e.target) || e.altKey) return;
      const command = isApple() ? e.metaKey : e.ctrlKey;
      const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      if (command && key === 'z' && !e.shiftKey) {
        e.preventDefault();
        undo();
      } else if (command && (key === 'y' || (key === 'z' && e.shiftKey))) {
        e.preventDefault();
        redo();
      } else if (key === ' ' && !command) {
        e.preventDefault();
        togglePlayRef.current();
      } else if ((key === 's' && !command) || (command && key === 'b')) {
        e.preventDefault();
        if (mark === null) setMark(playhead);
        else {
          const start = Math.min(mark, playhead);
          const end = Math.max(mark, playhead);
          setMark(null);
          if (end - start > 0) setSelection({ kind: 'passage', start, end });
        }
      } else if (key === 'i' && !command) {
        e.preventDefault();
        change((d) => ({ ...d, segments: moveStart(d.segments, playhead, info.limits) }));
      } else if (key === 'o' && !command) {
        e.preventDefault();
        change((d) => ({ ...d, segments: moveEnd(d.segments, playhead, info.limits) }));
      } else if ((key === 'Delete' || key === 'Backspace') && !command) {
        e.preventDefault();
        removeSelected();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [load.status, undo, redo, mark, playhead, change, info, removeSelected]);

  // ---- Bar actions --------------------------------------------------------------------------------

  const act = async (name, run) => {
    if (acting) return;
    setActing(name);
    setNotice(null);
    try {
      await flushSave();
      const answer = await run();
      if (alive.current && typeof answer === 'string' && answer) setNotice(answer);
    } finally {
      if (alive.current) setActing(null);
    }
  };

  // ---- Drawing ------------------------------------------------------------------------------------

  if (load.status === 'loading') {
    return (
      <div className="ed ed-loading" role="status">
        <span className="edit-spinner" aria-hidden="true" />
        <span>{t('editor:clipEditor.loading')}</span>
      </div>
    );
  }
  if (load.status === 'error') {
    return (
      <div className="ed ed-failed">
        <p className="ed-alert" role="alert">{load.error}</p>
        <a className="btn-soft" href={options.backHref}>{t('editor:editPage.back')}</a>
      </div>
    );
  }

  const words = editorWords(
    (info.words || []).map((w) => ({ start: w.start, end: w.end, text: w.original ?? w.text })),
    draft,
  );
  const shownTabs = TABS.filter((name) => name !== 'effects' || !narrow);
  const current = shownTabs.includes(tab) ? tab : 'cut';
  const saveText =
    saveState.status === 'error'
      ? saveState.error
      : saveState.status === 'saving' || saveState.status === 'waiting'
        ? t('project:editor.saving')
        : saveState.status === 'saved'
          ? t('finalEditor.saved')
          : '';
  const tabProps = {
    t,
    rtl: options.locale === 'ar',
    draft,
    info,
    change,
    playhead,
    seek,
    mark,
    selection,
    select: setSelection,
    lengthSec,
    clipTime,
    words,
  };

  return (
    <div className="ed">
      <header className="ed-bar">
        <a className="chrome-back ed-back" href={options.backHref} data-back="" title={t('editor:editPage.back')} aria-label={t('editor:editPage.back')}>
          <Icon name="back" size="size-5 rtl-flip" />
        </a>
        <div className="ed-heading-box">
          <h1 className="ed-clip-title" dir="auto" title={options.clip.title}>{options.clip.title}</h1>
          <p className={`ed-save${saveState.status === 'error' ? ' ed-alert' : ''}`} role="status" aria-live="polite" data-save-state={saveState.status}>
            {saveText}
          </p>
        </div>
        <div className="ed-tools">
          <Button kind="btn-ghost" onClick={undo} disabled={!history.current.canUndo()} title={t('finalEditor.undo')}><Icon name="undo" /></Button>
          <Button kind="btn-ghost" onClick={redo} disabled={!history.current.canRedo()} title={t('finalEditor.redo')}><Icon name="redo" /></Button>
          {options.onDownload ? (
            <Button onClick={() => act('download', options.onDownload)} disabled={Boolean(acting)} className="ed-download">
              {t('videos:library.download')}
            </Button>
          ) : null}
          {options.onPublish ? (
            <Button kind="btn" onClick={() => act('publish', options.onPublish)} disabled={Boolean(acting)} className="ed-publish">
              {t('videos:jobs.publish')}
            </Button>
          ) : null}
          {options.onDelete ? (
            <Button kind="btn-ghost" onClick={() => act('delete', options.onDelete)} disabled={Boolean(acting)} className="ed-delete" title={t('videos:delete.button')}>
              <Icon name="trash" />
            </Button>
          ) : null}
        </div>
      </header>
      {notice ? <p className="ed-notice ed-alert" role="alert">{notice}</p> : null}
      <div className="ed-main">
        <section className="ed-stage">
          <LivePreview
            t={t}
            clipId={options.clip.id}
            sounds={info.sounds}
            sourceUrl={options.clip.sourceUrl}
            draft={draft}
            plan={plan}
            picture={options.clip.picture ?? null}
            waiting={planWaiting}
            playhead={playhead}
            playing={playing}
            onTime={setPlayhead}
            onEnd={() => setPlaying(false)}
            onStarting={setStarting}
            sign={
              gettingReady ? (
                <p className="ed-play-waiting" role="status">
                  <span className="edit-spinner" aria-hidden="true" />
                  <span>{t('desktop:editor.playWaiting')}</span>
                </p>
              ) : null
            }
          />
          <div className="ed-transport">
            <Button
              kind="btn"
              onClick={togglePlay}
              title={gettingReady ? t('desktop:editor.playWaiting') : playing ? t('editor:clipEditor.pause') : t('editor:clipEditor.play')}
              className="ed-play"
              busy={gettingReady}
            >
              {gettingReady ? <span className="edit-spinner" aria-hidden="true" /> : <Icon name={playing ? 'pause' : 'play'} size="size-5" />}
            </Button>
            <span className="ed-time">
              {t('finalEditor.seconds', {
                value: `${(Math.round(clipTime * 10) / 10).toFixed(1)} / ${(Math.round(lengthSec * 10) / 10).toFixed(1)}`,
              })}
            </span>
          </div>
          {planState === 'rendering' ? <p className="ed-meta">{t('finalEditor.previewWaiting')}</p> : null}
          {planState === 'gaveup' ? (
            <Button kind="btn-ghost" onClick={retryPreview}>{t('finalEditor.previewRetry')}</Button>
          ) : null}
        </section>
        <section className="ed-panel">
          <div className="ed-tabs" role="tablist" aria-label={t('editor:editPage.title')}>
            {shownTabs.map((name) => (
              <button key={name} type="button" role="tab" id={`ed-tab-${name}`} aria-selected={current === name}
                aria-controls="ed-tabpanel" className={`ed-tab${current === name ? ' is-current' : ''}`} data-tab={name}
                onClick={() => setTab(name)}>
                {t(TAB_KEYS[name])}
              </button>
            ))}
          </div>
          <div id="ed-tabpanel" role="tabpanel" aria-labelledby={`ed-tab-${current}`} className="ed-tabpanel">
            {current === 'cut' ? <CutTab {...tabProps} /> : null}
            {current === 'words' ? <WordsTab {...tabProps} /> : null}
            {current === 'titles' ? <TitlesTab {...tabProps} /> : null}
            {current === 'frame' ? <FrameTab {...tabProps} /> : null}
            {current === 'effects' ? <EffectsTab {...tabProps} /> : null}
            {current === 'audio' ? <AudioTab {...tabProps} /> : null}
            {current === 'sfx' ? <SfxTab {...tabProps} /> : null}
          </div>
        </section>
      </div>
    </div>
  );
}
