// My videos ("#videos"): the creations of this computer (the local library) and those of the current service
// project, newest first, as groups of clip cards; above them the creations in progress or stopped with
// nothing to show, each with its running card; under them the service's automations. Its rules are in
// videos-model.js, the arithmetic of the list's window in videos-window.js, the clip sorter in videos-sort.js.
import {
  REFERENCE_TYPES,
  automationId,
  batchGroupView,
  clipCardView,
  clipHref,
  clipTitle as titleOfClip,
  currentProjectOf,
  emotionMark,
  emptyKey,
  expiryLabel,
  exportedOf,
  finishedClips,
  firstThumbClip,
  inCurrentProject,
  isActiveAuto,
  isObject,
  jobWorksOn,
  keepsLastClip,
  libraryAutos,
  libraryBlocks,
  libraryEntries,
  localIdsOf,
  localRunState,
  mediaUrl,
  offersReferences,
  pickReferences,
  planLibrary,
  projectGroupView,
  projectTitle as titleOfProject,
  referenceSections,
  savedClipOf,
  siteCardView,
  siteHref,
  siteRunView,
  siteTaskView,
  sortPathOf,
  sourcePathOf,
  textOf,
  uniqueKey,
  versioned,
  withExported,
} from './videos-model.js';
import { BLOCK_GUESS, MAX_PASSES, createHeights, listPlan, windowPadding, windowRange } from './videos-window.js';
import { createLocalSort } from './videos-sort.js';
import { releaseMedia } from './media.js';
import { failureCode, noAnswerKey } from './service-model.js';

const EXPORTED_KEY = 'trovalex:exported';
const PROJECT_OF_KEY = 'trovalex.projectOf';
const REFRESH_MS = 1000;
const STOP_WAIT_STEPS = 30;
const STOP_WAIT_MS = 100;

const errorText = (err) => (err && err.message ? err.message : String(err));

export function installVideos(shell, { win = globalThis, now = () => Date.now() } = {}) {
  const { $, host, state, t, escapeHtml, log, toast, askConfirm, icon } = shell;
  // The save dialog's file filter, named in the page's language.
  const saveLabel = () => t('create:composer.video');
  const doc = win.document;
  const tv = (key, vars) => t(`videos:${key}`, vars);
  const running = () => win.CORE.running;

  // ---- Names and addresses -------------------------------------------------------------------------

  const projectTitle = (entry) => titleOfProject(entry, t);
  const clipTitle = (entry, clip) => titleOfClip(entry, clip, t);

  // The host's address of a local file (pictures, and media when no media base is given).
  function fileSrc(path) {
    if (typeof path !== 'string' || path === '') return '';
    const ipc = win.__TROVALEX_IPC__;
    return ipc && typeof ipc.convertFileSrc === 'function' ? ipc.convertFileSrc(path) : '';
  }

  // The address a video element plays a local media file from.
  const videoUrl = (path) => mediaUrl(path, state.info, fileSrc);

  function shortDate(iso) {
    const when = new Date(iso);
    return Number.isNaN(when.getTime()) ? '' : shell.formatters.date.format(when);
  }

  // ---- Saved choices -------------------------------------------------------------------------------

  const exportedSet = () => exportedOf(shell.loadSaved(EXPORTED_KEY, []));

  function addExported(path) {
    shell.saveChoice(EXPORTED_KEY, withExported(exportedSet(), path));
  }

  // ---- The page's job ------------------------------------------------------------------------------

  const jobRunsFor = (projectId) => jobWorksOn(state, projectId);
  const findEntry = (projectId) => state.projects.find((entry) => entry.id === projectId) ?? null;
  const onScreen = () => win.location.hash === '#videos' && !shell.site.page;
  const sleep = (ms) => new Promise((resolve) => win.setTimeout(resolve, ms));

  // Stops this project's job and waits for its end, 3 s at most. True once the job has ended.
  async function stopJobAndWait(projectId) {
    let exited = false;
    const off = host.onJobMessage((message) => {
      if (isObject(message) && message.type === 'exit') exited = true;
    });
    try {
      const job = shell.jobs.job;
      if (job && !job.outcome) job.outcome = 'cancelled';
      try {
        await host.cancelJob();
      } catch (err) {
        log(`arrêt : ${errorText(err)}`);
      }
      for (let i = 0; i < STOP_WAIT_STEPS && !exited && jobRunsFor(projectId); i += 1) await sleep(STOP_WAIT_MS);
      return exited || !jobRunsFor(projectId);
    } finally {
      if (typeof off === 'function') off();
    }
  }

  // Removing the last finished clip removes the whole project; under a job still working on it, that
  // would delete the project's folder beneath the running pipeline, so it is refused.
  async function removeClip(entry, index) {
    if (keepsLastClip(entry, index)) {
      throw new Error('création en cours : le dernier clip prêt reste');
    }
    await host.libraryRemoveClip(entry.id, index);
  }

  // ---- Markup pieces -------------------------------------------------------------------------------

  // Each drawn piece (a row or group, a card, the automations) keeps its own actions, numbered in its
  // markup; that markup is the piece's fingerprint, so a redraw keeps every piece whose markup is the same.
  let collecting = [];
  const act = (fn) => {
    collecting.push(fn);
    return `data-act="${collecting.length - 1}"`;
  };
  function piece(build) {
    const outer = collecting;
    collecting = [];
    try {
      const html = build();
      return { html, acts: collecting };
    } finally {
      collecting = outer;
    }
  }

  function expiryPillHtml(expiresAt) {
    const label = expiryLabel(expiresAt, now(), tv);
    if (!label) return '';
    const cls = label.urgent ? 'videos-expiry videos-expiry-urgent' : 'videos-expiry';
    return `<span class="${cls}">${icon('clock', 'size-3')}<span>${escapeHtml(label.text)}</span></span>`;
  }

  function emotionHtml(emotion, asked) {
    const mark = emotionMark(emotion);
    if (!mark) return '';
    const word = t(`desktop:emotion.${emotion}`);
    const cls = asked === true ? 'videos-emotion videos-emotion-asked' : 'videos-emotion';
    return `<span class="${cls}" title="${escapeHtml(word)}"><span aria-hidden="true">${mark}</span><span>${escapeHtml(word)}</span></span>`;
  }

  function menuHtml(items) {
    const C = win.CORE.cards;
    const list = items
      .map(
        ({ label, fn, danger }) =>
          `<button type="button" role="menuitem" class="${danger ? C.CARD_MENU_DANGER : C.CARD_MENU_ITEM}" ${act(fn)}>${escapeHtml(label)}</button>`,
      )
      .join('');
    return (
      `<div class="${C.CARD_MENU}"><button type="button" class="${C.CARD_MENU_DOT}" data-card-menu aria-haspopup="menu" aria-expanded="false" ` +
      `aria-label="${escapeHtml(tv('jobs.cardMenu'))}" title="${escapeHtml(tv('jobs.cardMenu'))}"><span aria-hidden="true">⋯</span></button>` +
      `<div class="${C.CARD_MENU_LIST}" role="menu" hidden>${list}</div></div>`
    );
  }

  // With a picture, the card shows it and gets its player only when the user plays the clip; without one,
  // the player shows the frame at 0.5 s.
  function playerHtml(src, thumbnail, title) {
    if (!src) return `<div class="videos-player">${thumbnail ? shell.posterTag(thumbnail) : ''}</div>`;
    if (thumbnail) {
      return (
        `<div class="videos-player" data-src="${escapeHtml(src)}"><div class="player-media">${shell.posterTag(thumbnail)}</div>` +
        `${shell.playButton(title)}</div>`
      );
    }
    return `<div class="videos-player">${shell.videoTag({ src, thumbnail: null })}${shell.playButton(title)}</div>`;
  }

  // A finished local clip. single: the card stands alone in "Autres créations" (project title, "Relancer").
  function clipCard(entry, clip, groupIds, exported, single) {
    const view = clipCardView(entry, clip, { exported, single }, t);
    return { key: view.key, ...piece(() => clipCardHtml(entry, clip, groupIds, view)) };
  }

  const MENU_LABELS = { relaunch: 'jobs.relaunch', delete: 'delete.button' };

  function clipCardHtml(entry, clip, groupIds, view) {
    const C = win.CORE.cards;
    const { title, href, output } = view;
    const main =
      view.main === 'publish'
        ? `<button type="button" class="${C.CARD_PUBLISH}" aria-label="${escapeHtml(tv('jobs.publishOf', { title }))}" ${act(() =>
            publishLocal(entry, clip, title),
          )}>${escapeHtml(tv('jobs.publish'))}</button>`
        : `<button type="button" class="${C.CARD_PUBLISH}" ${act(() => openLocalSort(groupIds, clip.index, entry.id))}>${escapeHtml(
            tv('sort.tab'),
          )}</button>`;
    const menu = view.menu.map((what) => ({
      label: tv(MENU_LABELS[what]),
      fn: what === 'relaunch' ? () => resume(entry.id) : () => deleteClip(entry, clip),
      danger: what === 'delete',
    }));
    return (
      playerHtml(versioned(videoUrl(output), entry), versioned(fileSrc(clip.thumbnail), entry), title) +
      (view.isNew ? `<span class="${C.CARD_NEW}">${escapeHtml(tv('jobs.new'))}</span>` : '') +
      `<div class="videos-tags">${emotionHtml(clip.emotion, clip.emotionAsked)}${view.expiry ? expiryPillHtml(clip.expiresAt) : ''}</div>` +
      `<div class="${C.CARD_FOOT}"><a class="${C.CARD_TITLE}" href="${escapeHtml(href)}" dir="auto" title="${escapeHtml(title)}">${escapeHtml(title)}</a>` +
      `${main}<div class="${C.CARD_ACTIONS}">` +
      `<a class="${C.CARD_CUSTOMIZE}" href="${escapeHtml(href)}" aria-label="${escapeHtml(tv('jobs.customizeOf', { title }))}">` +
      `${icon('edit')}<span class="${C.CARD_CUSTOMIZE_WORD}">${escapeHtml(tv('jobs.customize'))}</span></a>` +
      `<button type="button" class="${C.CARD_DOWNLOAD}" aria-label="${escapeHtml(tv('library.downloadOf', { title }))}" title="${escapeHtml(
        tv('library.download'),
      )}" ${act(() => downloadClip(entry.id, clip.index, title))}>${icon('download')}</button>` +
      `${menuHtml(menu)}</div></div>`
    );
  }

  // The card of a job in progress or stopped, local or from the service. view: {kind, title, meta, ask,
  // thumb, tall, going, phrase, pct, left, failedText, note, actions (markup), relaunch (markup), stuck}.
  function runCardHtml(view) {
    const R = running();
    const thumb = view.thumb
      ? `<div class="${view.tall ? R.RUN_THUMB_TALL : R.RUN_THUMB_WIDE}"><img class="${R.RUN_THUMB_IMG}" src="${escapeHtml(
          view.thumb,
        )}" alt=""></div>`
      : `<div class="${R.RUN_THUMB_TALL}"><div class="${view.going ? R.RUN_THUMB_WAIT : `${R.RUN_THUMB_WAIT} ${R.RUN_FAILED_ICON}`}">${icon(
          view.going ? 'hourglass' : 'alert',
        )}</div></div>`;
    let stateHtml = '';
    if (view.going) {
      const pct = typeof view.pct === 'number' && Number.isFinite(view.pct) ? view.pct : null;
      stateHtml =
        `<div class="${R.RUN_STATE}"><div class="${R.RUN_LINE}"><span class="${R.RUN_PHRASE}">${escapeHtml(view.phrase)}</span>` +
        (pct !== null ? `<span class="${R.RUN_PERCENT}">${escapeHtml(tv('runningJob.percent', { value: Math.round(pct) }))}</span>` : '') +
        `</div>` +
        (view.left ? `<p class="${R.RUN_LEFT}">${escapeHtml(view.left)}</p>` : '') +
        `<div class="${R.RUN_BAR}" role="progressbar"${pct !== null ? ` aria-valuenow="${Math.round(pct)}"` : ''}>` +
        `<div class="${R.RUN_FILL}"${pct !== null ? ` style="width: ${Math.max(3, pct)}%"` : ''}></div></div></div>`;
    } else {
      stateHtml =
        `<div class="${R.RUN_FAILED_BOX}"><span class="${R.RUN_FAILED_ICON}">${icon('alert')}</span>` +
        `<div class="videos-run-failed-text"><p class="${R.RUN_FAILED}">${escapeHtml(view.failedText)}</p>` +
        (view.note ? `<p class="${R.RUN_FAILED_NOTE}">${escapeHtml(view.note)}</p>` : '') +
        `</div>${view.relaunch || ''}</div>`;
    }
    return (
      `<article class="${R.RUN_BOX}"><div class="${R.RUN_BODY}"><div class="${R.RUN_HEAD}">${thumb}` +
      `<div class="${R.RUN_TEXT}"><div class="${R.RUN_TITLE_ROW}"><span class="${R.RUN_KIND}">${escapeHtml(view.kind)}</span></div>` +
      `<p class="${R.RUN_TITLE}" dir="auto">${escapeHtml(view.title)}</p>` +
      (view.meta ? `<p class="${R.RUN_META}">${escapeHtml(view.meta)}</p>` : '') +
      (view.ask ? `<p class="${R.RUN_ASK}">${escapeHtml(tv('quote', { text: view.ask }))}</p>` : '') +
      `</div><div class="${R.RUN_ACTIONS}">${view.actions || ''}</div></div>${stateHtml}${view.stuck || ''}</div></article>`
    );
  }

  // The running card of a local entry.
  function localRunCardHtml(entry) {
    const R = running();
    const run = localRunState(entry, jobRunsFor(entry.id), shell.jobs.job);
    const figures = running().runFigures(
      { kind: run.kind, status: run.going ? 'running' : 'failed', step: run.step, progress: run.progress, createdAt: run.date || null },
      tv,
      now(),
    );
    const buttons =
      (run.canStop
        ? `<button type="button" class="btn-ghost" ${act(() => stopJob())}>${icon('stop')}<span>${escapeHtml(
            tv('runningJob.cancel'),
          )}</span></button>`
        : '') +
      `<button type="button" class="${R.RUN_DANGER}" ${act(() => deleteProject(entry))}>${icon('trash')}<span>${escapeHtml(
        tv('delete.button'),
      )}</span></button>`;
    return runCardHtml({
      kind: tv(`runningJob.kind.${run.kind}`),
      title: projectTitle(entry),
      meta: run.dated ? running().launchedOn(tv, shell.formatters, run.date) : '',
      ask: run.ask,
      thumb: run.thumb ? versioned(fileSrc(run.thumb.clip.thumbnail), entry) : '',
      tall: true,
      going: run.going,
      phrase: figures.phrase,
      pct: figures.pct,
      left: figures.left,
      failedText: t(run.failedKey),
      actions: buttons,
      relaunch: `<button type="button" class="btn-soft" ${act(() => resume(entry.id))}>${escapeHtml(tv('runningJob.relaunch'))}</button>`,
    });
  }

  // The cards of a grid are drawn apart (see placedBlock): the grid holds one slot for each.
  function gridHtml(cards, extra = '') {
    if (cards.length === 0 && !extra) return '';
    const slots = cards.map((card) => `<article data-slot="${escapeHtml(drawnCard(card))}"></article>`).join('');
    return `<div class="${win.CORE.cards.GRID}">${slots}${extra}</div>`;
  }

  function sortButtonHtml(ids, count) {
    if (count <= 0) return '';
    return (
      `<button type="button" class="btn-soft videos-sort-button" ${act(() => openLocalSort(ids))}>${icon('swipe')}` +
      `<span>${escapeHtml(tv('sort.tab'))}</span><span class="videos-count">${escapeHtml(shell.n(count))}</span></button>`
    );
  }

  function groupHead({ thumb, titleHtml, metaHtml, actionsHtml }) {
    const C = win.CORE.cards;
    return (
      `<header class="${C.GROUP_HEAD}">` +
      (thumb ? `<img class="${C.GROUP_THUMB}" src="${escapeHtml(thumb)}" alt="" decoding="async" loading="lazy">` : '') +
      `<div class="${C.GROUP_TEXT}">${titleHtml}${metaHtml ? `<p class="${C.GROUP_META}">${metaHtml}</p>` : ''}</div>` +
      `<div class="videos-group-actions">${actionsHtml}</div></header>`
    );
  }

  // The picture of the first of the entries' finished clips that has one.
  const firstThumb = (entries) => {
    const found = firstThumbClip(entries);
    return found ? versioned(fileSrc(found.clip.thumbnail), found.entry) : '';
  };

  function projectGroupHtml(entry, exported) {
    const C = win.CORE.cards;
    const group = projectGroupView(entry);
    const meta = tv('jobs.groupMeta', { count: group.clips.length, date: shortDate(group.date) });
    let buttons = sortButtonHtml(group.ids, group.unsorted);
    if (group.relaunch) {
      buttons += `<button type="button" class="btn-soft" ${act(() => resume(entry.id))}>${escapeHtml(tv('jobs.relaunch'))}</button>`;
    }
    if (group.more) {
      buttons += `<button type="button" class="btn-soft" title="${escapeHtml(tv('moreClips.hint'))}" ${act(() =>
        moreClips(entry.id),
      )}>${escapeHtml(tv('moreClips.button'))}</button>`;
    }
    return (
      `<section class="${C.GROUP}">` +
      groupHead({
        thumb: firstThumb([entry]),
        titleHtml: `<a class="${C.GROUP_TITLE}" href="${escapeHtml(clipHref(entry, group.clips[0]))}" dir="auto">${escapeHtml(projectTitle(entry))}</a>`,
        metaHtml: escapeHtml(meta),
        actionsHtml: buttons,
      }) +
      gridHtml(group.clips.map((clip) => clipCard(entry, clip, group.ids, exported, false))) +
      `</section>`
    );
  }

  function batchGroupHtml(entries, exported) {
    const C = win.CORE.cards;
    const group = batchGroupView(entries);
    const meta = tv('jobs.groupMeta', { count: group.clipCount, date: shortDate(group.date) });
    const cards = entries.flatMap((entry) => finishedClips(entry).map((clip) => clipCard(entry, clip, group.ids, exported, false)));
    return (
      `<section class="${C.GROUP}">` +
      groupHead({
        thumb: firstThumb(entries),
        titleHtml: `<p class="${C.GROUP_TITLE}">${escapeHtml(tv('runningJob.kind.cleanup'))}</p>`,
        metaHtml: escapeHtml(meta),
        actionsHtml: sortButtonHtml(group.ids, group.unsorted),
      }) +
      gridHtml(cards) +
      `</section>`
    );
  }

  function othersGroupHtml(items, exported) {
    const C = win.CORE.cards;
    const localIds = localIdsOf(items);
    const cards = items.map((item) =>
      item.local ? clipCard(item.entry, item.clip, localIds, exported, true) : siteCard(item.video),
    );
    return (
      `<section class="${C.GROUP}">` +
      groupHead({ titleHtml: `<p class="${C.GROUP_TITLE}">${escapeHtml(tv('jobs.others'))}</p>`, metaHtml: '', actionsHtml: '' }) +
      gridHtml(cards) +
      `</section>`
    );
  }

  function localRowHtml(entry, exported) {
    const finished = finishedClips(entry);
    return (
      `<section class="videos-run-row">${localRunCardHtml(entry)}` +
      gridHtml(finished.map((clip) => clipCard(entry, clip, [entry.id], exported, false))) +
      `</section>`
    );
  }

  // ---- Service creations ---------------------------------------------------------------------------

  function linkHtml(href, cls, inner, extra = '') {
    return href ? `<a class="${cls}" href="${escapeHtml(href)}"${extra}>${inner}</a>` : `<span class="${cls}"${extra}>${inner}</span>`;
  }

  function siteCard(video) {
    const view = siteCardView(video);
    return { key: view.key, ...piece(() => siteCardHtml(video, view)) };
  }

  function siteCardHtml(video, view) {
    const C = win.CORE.cards;
    const { title, page, thumb, src } = view;
    const player = src
      ? playerHtml(src, thumb, title)
      : linkHtml(page, 'videos-player videos-player-link', thumb ? shell.posterTag(thumb) : '', ` aria-label="${escapeHtml(title)}"`);
    const main =
      view.main === 'sort'
        ? `<a class="${C.CARD_PUBLISH}" href="${escapeHtml(view.sortHref)}">${escapeHtml(tv('sort.tab'))}</a>`
        : `<button type="button" class="${C.CARD_PUBLISH}" aria-label="${escapeHtml(tv('jobs.publishOf', { title }))}" ${act(() =>
            publishSite(video),
          )}>${escapeHtml(tv('jobs.publish'))}</button>`;
    return (
      player +
      (view.isNew ? `<span class="${C.CARD_NEW}">${escapeHtml(tv('jobs.new'))}</span>` : '') +
      `<div class="videos-tags">${emotionHtml(video.emotion, false)}${view.expiry ? expiryPillHtml(video.expiresAt) : ''}</div>` +
      `<div class="${C.CARD_FOOT}">${linkHtml(page, C.CARD_TITLE, escapeHtml(title), ` dir="auto" title="${escapeHtml(title)}"`)}` +
      `${main}<div class="${C.CARD_ACTIONS}">` +
      linkHtml(
        view.customize,
        C.CARD_CUSTOMIZE,
        `${icon('edit')}<span class="${C.CARD_CUSTOMIZE_WORD}">${escapeHtml(tv('jobs.customize'))}</span>`,
        ` aria-label="${escapeHtml(tv('jobs.customizeOf', { title }))}"`,
      ) +
      `<button type="button" class="${C.CARD_DOWNLOAD}" aria-label="${escapeHtml(tv('library.downloadOf', { title }))}" title="${escapeHtml(
        tv('library.download'),
      )}" ${act((button) => saveSiteVideo(video, button))}>${icon('download')}</button>` +
      `${menuHtml([{ label: tv('delete.button'), fn: () => deleteSiteVideo(video), danger: true }])}</div></div>`
    );
  }

  function siteRunCardHtml(task) {
    const R = running();
    const run = siteRunView(task, t);
    const page = siteHref(task.href);
    const link = (label, cls) => linkHtml(page, cls, escapeHtml(label));
    const stuck = run.stuck
      ? `<div class="${R.RUN_STUCK}"><p class="${R.RUN_STUCK_TITLE}">${escapeHtml(tv('runningJob.stuckTitle'))}</p>` +
        (run.stuck.body ? `<p class="${R.RUN_STUCK_BODY}">${escapeHtml(run.stuck.body)}</p>` : '') +
        `<div class="${R.RUN_STUCK_ACTIONS}">${run.stuck.actions
          .map((a) => link(a.label, a.primary ? 'btn' : 'btn-soft'))
          .join('')}</div></div>`
      : '';
    return runCardHtml({
      kind: run.kind,
      title: run.title,
      meta: run.meta,
      ask: run.ask,
      thumb: run.thumb,
      tall: run.tall,
      going: run.going,
      phrase: run.phrase,
      pct: run.pct,
      left: run.left,
      failedText: run.failedText,
      note: run.noCharge ? tv('runningJob.noCharge') : '',
      actions: (run.canCancel ? link(tv('runningJob.cancel'), 'btn-ghost') : '') + link(tv('delete.button'), R.RUN_DANGER),
      relaunch: run.canRelaunch ? link(tv('runningJob.relaunch'), 'btn-soft') : '',
      stuck,
    });
  }

  // A service creation: with a running view, its card and videos; running or without videos, one line;
  // otherwise a group of its videos.
  function siteTaskHtml(task) {
    const C = win.CORE.cards;
    const view = siteTaskView(task);
    const { page } = view;
    const cards = view.videos.map((video) => siteCard(video));
    if (view.layout === 'run') return `<section class="videos-run-row">${siteRunCardHtml(task)}${gridHtml(cards)}</section>`;
    const metaClass = view.failed ? `${C.GROUP_META} ${C.GROUP_FAILED}` : C.GROUP_META;
    if (view.layout === 'line') {
      return linkHtml(
        page,
        'videos-line',
        `<span class="videos-line-title" dir="auto">${escapeHtml(textOf(task.title))}</span><span class="${metaClass}">${escapeHtml(
          textOf(task.meta),
        )}</span>`,
      );
    }
    let buttons = '';
    if (view.short) {
      buttons += `<span class="videos-short meta" title="${escapeHtml(tv('jobs.clipsShort'))}">${escapeHtml(
        `${shell.n(view.short.delivered)}/${shell.n(view.short.asked)}`,
      )}</span>`;
    }
    if (view.unsorted > 0) {
      buttons +=
        `<a class="btn-soft videos-sort-button" href="${escapeHtml(siteHref(sortPathOf(view.sortJobId)))}">${icon('swipe')}` +
        `<span>${escapeHtml(tv('sort.tab'))}</span><span class="videos-count">${escapeHtml(shell.n(view.unsorted))}</span></a>`;
    }
    if (view.failed) buttons += linkHtml(page, 'btn-soft', escapeHtml(tv('jobs.relaunch')));
    const more = textOf(task.more) ? linkHtml(page, C.CARD_MORE, escapeHtml(task.more)) : '';
    return (
      `<section class="${C.GROUP}">` +
      `<header class="${C.GROUP_HEAD}">` +
      (textOf(task.thumb) ? `<img class="${C.GROUP_THUMB}" src="${escapeHtml(task.thumb)}" alt="" decoding="async" loading="lazy">` : '') +
      `<div class="${C.GROUP_TEXT}">${linkHtml(page, C.GROUP_TITLE, escapeHtml(textOf(task.title)), ' dir="auto"')}` +
      (textOf(task.meta) ? `<p class="${metaClass}">${escapeHtml(task.meta)}</p>` : '') +
      `</div><div class="videos-group-actions">${buttons}</div></header>` +
      gridHtml(cards, more) +
      `</section>`
    );
  }

  function autosHtml(autos) {
    const C = win.CORE.cards;
    const rows = autos
      .map((auto) => {
        const active = isActiveAuto(auto);
        return (
          `<div class="${C.AUTO_ROW}"><span class="${C.AUTO_ICON}">${icon('lightning')}</span>` +
          `<div class="${C.AUTO_TEXT}"><p class="${C.AUTO_TITLE}" dir="auto">${escapeHtml(textOf(auto.title))}</p>` +
          (textOf(auto.meta) ? `<p class="${C.AUTO_META}">${escapeHtml(auto.meta)}</p>` : '') +
          (textOf(auto.ask) ? `<p class="${C.AUTO_META}">${escapeHtml(auto.ask)}</p>` : '') +
          `</div><button type="button" role="switch" class="${C.AUTO_SWITCH}" aria-checked="${active}" ${act((button) =>
            toggleAutomation(auto, button),
          )}><span class="${C.AUTO_TRACK}"></span><span class="videos-auto-word">${escapeHtml(
            tv(active ? 'jobs.active' : 'jobs.paused'),
          )}</span></button></div>`
        );
      })
      .join('');
    return `<h2 class="${C.AUTOS_TITLE}">${escapeHtml(tv('jobs.autos'))}</h2><div class="${C.AUTOS_LIST}">${rows}</div>`;
  }

  // ---- Drawing -------------------------------------------------------------------------------------

  function frame() {
    const view = $('view-videos');
    if (!$('groups')) {
      const C = win.CORE.cards;
      const box = doc.createElement('div');
      box.className = 'videos-screen';
      box.innerHTML =
        `<p id="library-empty" class="videos-empty meta" hidden></p>` +
        `<div id="groups" class="${C.GROUPS}"></div>` +
        `<section id="autos" class="${C.AUTOS}" hidden></section>` +
        `<a id="site-all" class="btn-soft videos-site-all" href="#bibliotheque" hidden></a>`;
      view.append(box);
      wireView(view);
      const scrolling = scroller();
      if (scrolling) scrolling.addEventListener('scroll', queueWindow, { passive: true });
      // Another width makes other heights: the blocks are measured again as they are drawn.
      win.addEventListener('resize', () => {
        heights.clear();
        queueWindow();
      });
    }
    return view;
  }

  let drawCount = 0;

  async function renderLibrary() {
    const draw = ++drawCount;
    if (!shell.workspace.data && shell.workspace.loadWorkspace) {
      try {
        await shell.workspace.loadWorkspace(true);
      } catch (err) {
        log(`espace : ${errorText(err)}`);
      }
    }
    const data = shell.workspace.data;
    const projectId = currentProjectOf(data);
    const [list, service] = await Promise.all([
      Promise.resolve()
        .then(() => host.libraryList())
        .catch((err) => {
          log(`bibliothèque : ${errorText(err)}`);
          return [];
        }),
      projectId
        ? Promise.resolve()
            .then(() => host.workspaceVideos(shell.locale, projectId))
            .catch((err) => {
              log(`vidéos du site : ${errorText(err)}`);
              return null;
            })
        : null,
    ]);
    if (draw !== drawCount) return;
    state.projects = inCurrentProject(libraryEntries(list), shell.workspace.data, shell.loadSaved(PROJECT_OF_KEY, {}));
    drawLibrary(isObject(service) ? service : null);
  }

  // ---- The list on screen --------------------------------------------------------------------------

  // The page holds only the blocks of the list near the screen (the arithmetic is in videos-window.js). A
  // block is built only when it comes near the screen; it keeps its element while its markup is the same,
  // and a card within it keeps its own (and its player) while the card's markup is the same. Nothing runs
  // while the list stands still: the window moves on scroll and on resize only.
  const pieceActs = new WeakMap();
  let list = [];
  let shown = new Map();
  const heights = createHeights();
  let drawCards = null;
  let autosShown = null;
  let windowQueued = false;

  // Registers a card of the block being built under a key of its own (a repeated key gets a suffix).
  function drawnCard(card) {
    const key = uniqueKey(card.key, (k) => drawCards.has(k));
    drawCards.set(key, card);
    return key;
  }

  // The block's markup, actions and cards, built once per draw.
  function builtBlock(block) {
    if (!block.built) {
      const outer = drawCards;
      drawCards = new Map();
      try {
        block.built = { ...piece(block.build), cards: drawCards };
      } finally {
        drawCards = outer;
      }
    }
    return block.built;
  }

  function fillCard(card, html) {
    releaseMedia(card.el);
    card.el.classList.remove('is-playing');
    card.el.innerHTML = html;
    card.html = html;
  }

  // The block's element for this draw: the one shown when its markup is the same (its changed cards
  // refilled), else a new one that takes over the cards of the old one whose markup is the same.
  function placedBlock(block, old) {
    const made = builtBlock(block);
    const C = win.CORE.cards;
    let entry = old;
    if (!entry || entry.html !== made.html) {
      const box = doc.createElement('div');
      box.innerHTML = made.html;
      const el = box.firstElementChild || doc.createElement('div');
      el.dataset.piece = '';
      const cards = new Map();
      for (const slot of [...el.querySelectorAll('[data-slot]')]) {
        const key = slot.dataset.slot;
        let card = old ? old.cards.get(key) : null;
        if (!card) {
          const cardEl = doc.createElement('article');
          cardEl.className = C.CARD;
          cardEl.dataset.piece = '';
          card = { el: cardEl, html: null };
        }
        slot.replaceWith(card.el);
        cards.set(key, card);
      }
      entry = { el, html: made.html, cards };
    }
    for (const [key, card] of entry.cards) {
      const fresh = made.cards.get(key);
      if (card.html !== fresh.html) fillCard(card, fresh.html);
      pieceActs.set(card.el, fresh.acts);
    }
    pieceActs.set(entry.el, made.acts);
    return entry;
  }

  const heightAt = (i) => heights.of(list[i].key);

  const scroller = () => $('views');

  const planOf = (groups) => listPlan(list.length, heightAt, Number.parseFloat(win.getComputedStyle(groups).rowGap) || 0);

  // Where the element stands in the page, whatever is scrolled.
  function pageTop(el) {
    let top = 0;
    for (let node = el; node; node = node.offsetParent) top += node.offsetTop;
    return top;
  }

  // The first and last blocks to hold: those near the screen, stretched to a block near them that holds
  // the focus or a playing clip.
  function blocksToHold(groups, tops) {
    const box = scroller();
    const active = doc.activeElement;
    return windowRange({
      tops,
      heightOf: heightAt,
      offset: box ? box.scrollTop - (pageTop(groups) - pageTop(box)) : 0,
      screen: (box && box.clientHeight) || win.innerHeight || BLOCK_GUESS,
      keeps: (i) => {
        const entry = shown.get(list[i].key);
        return Boolean(entry) && ((active && entry.el.contains(active)) || hasLivePlayer(entry.el));
      },
    });
  }

  const hasLivePlayer = (el) => [...el.querySelectorAll('video')].some((video) => !video.paused && !video.ended);

  // One pass: holds the blocks of the window in the page, in order, then measures them. True when a
  // height changed (the window may then be another).
  function windowPass(groups, measure) {
    let plan = planOf(groups);
    const [first, last] = blocksToHold(groups, plan.tops);
    const next = new Map();
    const order = [];
    for (let i = first; i <= last; i += 1) {
      const block = list[i];
      const entry = placedBlock(block, shown.get(block.key));
      next.set(block.key, entry);
      order.push(entry.el);
    }
    // Blocks that go leave first, so that those that stay are never moved (a moved element loses the focus).
    const staying = new Set(order);
    for (const el of [...groups.children]) {
      if (staying.has(el)) continue;
      releaseMedia(el);
      el.remove();
    }
    let built = false;
    let at = groups.firstElementChild;
    for (const el of order) {
      if (el === at) {
        at = at.nextElementSibling;
        continue;
      }
      groups.insertBefore(el, at);
      built = true;
    }
    shown = next;
    let changed = false;
    if (measure) {
      for (let i = first; i <= last; i += 1) {
        const height = next.get(list[i].key).el.getBoundingClientRect().height;
        if (height > 0 && heights.set(list[i].key, height)) changed = true;
      }
      if (changed) plan = planOf(groups);
    }
    const padding = windowPadding(plan, first, last, heightAt);
    groups.style.paddingTop = padding.top === null ? '' : `${padding.top}px`;
    groups.style.paddingBottom = padding.bottom === null ? '' : `${padding.bottom}px`;
    if (built) shell.seekFrames.scan();
    return changed;
  }

  // The first block on screen and where it stands, to keep it there when blocks above it change size.
  function anchorOf(groups, box) {
    const edge = box.getBoundingClientRect().top;
    for (const el of groups.children) {
      const rect = el.getBoundingClientRect();
      if (rect.bottom > edge) return { el, top: rect.top };
    }
    return null;
  }

  function placeWindow() {
    const groups = $('groups');
    if (!groups) return;
    const view = $('view-videos');
    const box = scroller();
    const measure = Boolean(view) && !view.hidden;
    for (let pass = 0; pass < MAX_PASSES; pass += 1) {
      const anchor = measure && box && box.scrollTop > 0 ? anchorOf(groups, box) : null;
      const changed = windowPass(groups, measure);
      if (anchor && anchor.el.isConnected) {
        const moved = anchor.el.getBoundingClientRect().top - anchor.top;
        if (Math.abs(moved) >= 1) box.scrollTop += moved;
      }
      if (!changed) break;
    }
  }

  // Moves the window at the next frame, once however many scroll events come before it.
  function queueWindow() {
    if (windowQueued) return;
    const view = $('view-videos');
    if (!view || view.hidden) return;
    windowQueued = true;
    const run = () => {
      windowQueued = false;
      placeWindow();
    };
    if (typeof win.requestAnimationFrame === 'function') win.requestAnimationFrame(run);
    else run();
  }

  function drawLibrary(service) {
    frame();
    const exported = exportedSet();
    const build = ({ row, item }) => {
      if (row) return row.kind === 'local' ? () => localRowHtml(row.entry, exported) : () => siteTaskHtml(row.task);
      if (item.kind === 'project') return () => projectGroupHtml(item.entry, exported);
      if (item.kind === 'batch') return () => batchGroupHtml(item.entries, exported);
      if (item.kind === 'others') return () => othersGroupHtml(item.items, exported);
      return () => siteTaskHtml(item.task);
    };
    const blocks = libraryBlocks(planLibrary(state.projects, service, state.filter)).map((block) => ({
      key: block.key,
      build: build(block),
      built: null,
    }));
    list = blocks;
    placeWindow();
    const empty = $('library-empty');
    empty.hidden = blocks.length > 0;
    empty.textContent = blocks.length > 0 ? '' : t(emptyKey(state.filter));

    const autos = libraryAutos(service, state.filter);
    const autosBox = $('autos');
    const autosPiece = piece(() => (autos.length ? autosHtml(autos) : ''));
    if (autosShown !== autosPiece.html) autosBox.innerHTML = autosPiece.html;
    autosShown = autosPiece.html;
    autosBox.dataset.piece = '';
    pieceActs.set(autosBox, autosPiece.acts);
    autosBox.hidden = autos.length === 0;
    const all = $('site-all');
    all.textContent = t('desktop:videos.onSiteAll');
    all.hidden = !(service && service.more === true);
    shell.seekFrames.scan();
  }

  // Redraws within a second while a job runs; waits while a clip plays.
  let soon = null;
  function refreshLibrarySoon() {
    if (soon !== null || win.location.hash !== '#videos') return;
    const tick = () => {
      if (win.location.hash !== '#videos' || shell.site.page) {
        soon = null;
        return;
      }
      if (playing()) {
        soon = win.setTimeout(tick, REFRESH_MS);
        return;
      }
      soon = null;
      renderLibrary();
    };
    soon = win.setTimeout(tick, REFRESH_MS);
  }

  // ---- Players and menus ---------------------------------------------------------------------------

  const playing = () => {
    const view = $('view-videos');
    return Boolean(view) && [...view.querySelectorAll('video')].some((video) => !video.paused && !video.ended);
  };

  // The card's player, made on the first play; the players of the other cards are let go.
  function startPlayer(card) {
    let video = card.querySelector('video');
    const player = card.querySelector('.videos-player[data-src]');
    if (!video && player) {
      for (const other of $('view-videos').querySelectorAll('.videos-player[data-src] video')) dropPlayer(other);
      video = doc.createElement('video');
      video.className = 'player-video';
      video.preload = 'auto';
      video.setAttribute('playsinline', '');
      video.src = player.dataset.src;
      (player.querySelector('.player-media') || player).prepend(video);
    }
    if (!video) return;
    showPlaying(video, true);
    try {
      const started = video.play();
      if (started && typeof started.catch === 'function') started.catch((err) => log(`lecture : ${errorText(err)}`));
    } catch (err) {
      log(`lecture : ${errorText(err)}`);
    }
  }

  function dropPlayer(video) {
    const card = video.closest(`.${win.CORE.cards.CARD}`);
    releaseMedia(video);
    video.remove();
    if (card) card.classList.remove('is-playing');
  }

  function showPlaying(video, on) {
    const card = video.closest(`.${win.CORE.cards.CARD}`);
    if (!card) return;
    card.classList.toggle('is-playing', on);
    video.controls = on;
  }

  function closeMenus(except) {
    const view = $('view-videos');
    if (!view) return;
    for (const list of view.querySelectorAll('[role="menu"]')) {
      if (list === except) continue;
      list.hidden = true;
      const button = list.parentElement && list.parentElement.querySelector('[data-card-menu]');
      if (button) button.setAttribute('aria-expanded', 'false');
    }
  }

  function wireView(view) {
    view.addEventListener('click', (event) => {
      const target = event.target;
      const menuButton = target.closest('[data-card-menu]');
      if (menuButton) {
        const list = menuButton.parentElement.querySelector('[role="menu"]');
        closeMenus(list);
        list.hidden = !list.hidden;
        menuButton.setAttribute('aria-expanded', String(!list.hidden));
        return;
      }
      const play = target.closest('.play-button');
      if (play) {
        startPlayer(play.closest(`.${win.CORE.cards.CARD}`));
        return;
      }
      const button = target.closest('[data-act]');
      if (!button || button.disabled) return;
      const owner = button.closest('[data-piece]');
      const fn = owner ? (pieceActs.get(owner) || [])[Number(button.dataset.act)] : null;
      closeMenus();
      if (fn) {
        event.preventDefault();
        fn(button);
      }
    });
    // One clip plays at a time; a playing card shows the native controls instead of its title and buttons.
    view.addEventListener(
      'play',
      (event) => {
        for (const video of view.querySelectorAll('video')) {
          if (video !== event.target && !video.paused) video.pause();
        }
        showPlaying(event.target, true);
      },
      true,
    );
    for (const type of ['pause', 'ended']) view.addEventListener(type, (event) => showPlaying(event.target, false), true);
    doc.addEventListener('click', (event) => {
      if (!event.target.closest || !event.target.closest(`.${win.CORE.cards.CARD_MENU}`)) closeMenus();
    });
    doc.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') closeMenus();
    });
  }

  // ---- Actions -------------------------------------------------------------------------------------

  function publishLocal(entry, clip, title) {
    const publish = shell.publish && shell.publish.openPublish;
    if (publish) publish(entry.id, clip.index, title);
  }

  function publishSite(video) {
    const publish = shell.publish && shell.publish.openSitePublish;
    if (publish) publish({ id: video.id, type: video.type, title: textOf(video.title) });
  }

  function stopJob() {
    const job = shell.jobs.job;
    if (job && !job.outcome) job.outcome = 'cancelled';
    Promise.resolve()
      .then(() => host.cancelJob())
      .catch((err) => {
        log(`arrêt : ${errorText(err)}`);
        toast(tv('jobs.cancelFailed'));
      });
  }

  const askDeleteClip = () =>
    askConfirm({ title: tv('delete.title'), body: tv('delete.body'), confirm: tv('delete.confirm'), danger: true });

  async function deleteClip(entry, clip) {
    if (!(await askDeleteClip())) return;
    try {
      await removeClip(entry, clip.index);
    } catch (err) {
      log(`suppression : ${errorText(err)}`);
      toast(tv('delete.failed'));
    }
    await renderLibrary();
  }

  // The project goes with its folder. When this page's job works on it, the job is stopped first and the
  // project is removed only once the job has ended: a removal under a running job would be undone or
  // broken by the pipeline writing the same project.
  async function deleteProject(entry) {
    const yes = await askConfirm({
      title: t('desktop:confirm.removeTitle', { title: projectTitle(entry) }),
      body: tv('delete.body'),
      confirm: tv('delete.button'),
      danger: true,
    });
    if (!yes) return;
    if (jobRunsFor(entry.id) && !(await stopJobAndWait(entry.id))) {
      log(`suppression : la création de ${entry.id} ne s'est pas arrêtée`);
      toast(tv('jobs.cancelFailed'));
      await renderLibrary();
      return;
    }
    try {
      await host.libraryRemove(entry.id);
    } catch (err) {
      log(`suppression : ${errorText(err)}`);
      return;
    }
    await renderLibrary();
  }

  async function downloadClip(projectId, index, title) {
    let list;
    try {
      list = await host.libraryList();
    } catch (err) {
      log(`enregistrement : ${errorText(err)}`);
      toast(t('desktop:error.export_failed'));
      return;
    }
    const found = savedClipOf(list, projectId, index);
    if (!found) {
      toast(t('desktop:error.export_failed'));
      return;
    }
    const { entry, clip } = found;
    let target;
    try {
      // Without a title given, the clip's own as the library has it now (a re-export may have renamed it).
      target = await host.exportFile(clip.output, title ?? clipTitle(entry, clip), saveLabel());
    } catch (err) {
      log(`enregistrement : ${errorText(err)}`);
      toast(t('desktop:error.export_failed'));
      return;
    }
    if (target === null || target === undefined || target === '') return;
    addExported(clip.output);
    toast(t('desktop:videos.savedShort'));
    await renderLibrary();
  }

  // The code of a refused launch in words: a known code by its sentence, any other text as it is.
  function launchFailureText(err) {
    const raw = errorText(err);
    const code = shell.jobs.knownError(raw);
    return code !== 'unknown' || !raw ? shell.jobs.errorText(code) : raw;
  }

  // Shows the job card for a relaunch of the entry and marks the page's job as running on it.
  function beginLaunch(projectId, entry) {
    const job = shell.jobs.job;
    if (job) {
      job.outcome = null;
      job.notes = [];
      // A relaunch or "+ Clips" takes the program's count, not one the user chose.
      job.countChosen = false;
    }
    state.job = { projectId, sourcePath: entry ? sourcePathOf(entry) : '' };
    shell.jobs.setRunning(true);
    shell.jobs.showJob({
      title: entry ? projectTitle(entry) : t('create:composer.video'),
      ratio: 0,
      stage: t('desktop:create.starting'),
      error: null,
      notes: null,
      done: false,
      failed: false,
    });
  }

  async function endLaunch(call, failedKey) {
    const pending = Promise.resolve().then(call);
    if (onScreen()) renderLibrary();
    try {
      await pending;
    } catch (err) {
      log(`relance : ${errorText(err)}`);
      shell.jobs.showJob({ stage: t('desktop:create.failed'), error: launchFailureText(err) });
      shell.jobs.setRunning(false);
      toast(tv(failedKey));
      if (onScreen()) renderLibrary();
    }
  }

  // One job at a time: a relaunch while a job runs would take over the running job's card and state.
  function refuseWhileRunning() {
    if (!state.running) return false;
    toast(t('desktop:error.busy'));
    return true;
  }

  async function resume(projectId) {
    if (refuseWhileRunning()) return;
    const yes = await askConfirm({ title: tv('runningJob.relaunchTitle'), confirm: tv('runningJob.relaunch') });
    if (!yes || refuseWhileRunning()) return;
    const entry = findEntry(projectId);
    beginLaunch(projectId, entry);
    await endLaunch(() => host.resumeJob(projectId, entry ? sourcePathOf(entry) : ''), 'jobs.relaunchFailed');
  }

  function referencePicker(picked) {
    const box = $('confirm-extra');
    box.innerHTML =
      `<label class="btn-soft videos-ref-pick">${icon('plus')}<span>${escapeHtml(t('desktop:create.references'))}</span>` +
      `<input type="file" accept="${REFERENCE_TYPES.join(',')}" multiple hidden></label>` +
      `<p class="meta">${escapeHtml(t('desktop:create.referencesHint'))}</p><ul class="videos-ref-list"></ul>`;
    const input = box.querySelector('input');
    const listEl = box.querySelector('ul');
    input.addEventListener('change', () => {
      picked.splice(0, picked.length, ...pickReferences(picked, input.files));
      input.value = '';
      listEl.replaceChildren(
        ...picked.map((file) => {
          const li = doc.createElement('li');
          li.textContent = file.name;
          return li;
        }),
      );
    });
  }

  // The picture's bytes as base64, read through the page's file reader.
  function base64Of(file) {
    return new Promise((resolve, reject) => {
      const reader = new win.FileReader();
      reader.onload = () => {
        const url = String(reader.result);
        resolve(url.slice(url.indexOf(',') + 1));
      };
      reader.onerror = () => reject(reader.error || new Error('lecture impossible'));
      reader.readAsDataURL(file);
    });
  }

  async function moreClips(projectId) {
    if (refuseWhileRunning()) return;
    const entry = findEntry(projectId);
    const siteProject = entry ? textOf(entry.siteProject) : '';
    const offer = offersReferences(entry, shell.workspace.data);
    const picked = [];
    if (offer) referencePicker(picked);
    const yes = await askConfirm({ title: tv('moreClips.hint'), confirm: tv('moreClips.button'), extra: offer });
    if (!yes || refuseWhileRunning()) return;
    beginLaunch(projectId, entry);
    const ids = [];
    for (const file of picked) {
      try {
        const answer = await host.editReferenceUpload(siteProject, file.type, await base64Of(file));
        if (!isObject(answer) || typeof answer.id !== 'string' || answer.id === '') throw new Error('réponse sans id');
        ids.push(answer.id);
      } catch (err) {
        log(`référence : ${errorText(err)}`);
        shell.jobs.addNote(t('desktop:create.referenceFailed'));
      }
    }
    const sections = referenceSections(ids);
    await endLaunch(() => host.moreClips(projectId, entry ? sourcePathOf(entry) : '', 2, sections), 'moreClips.failed');
  }

  async function saveSiteVideo(video, button) {
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    try {
      const target = await host.siteVideoSave(video.id, video.type, textOf(video.title), saveLabel());
      if (target !== null && target !== undefined && target !== '') toast(t('desktop:videos.savedShort'));
    } catch (err) {
      log(`enregistrement : ${errorText(err)}`);
      const offline = errorText(err) === 'offline' && !failureCode(err);
      toast(t(noAnswerKey(err) ?? (offline ? 'desktop:error.offline' : 'desktop:error.export_failed')));
    } finally {
      button.disabled = false;
      button.removeAttribute('aria-busy');
    }
  }

  async function deleteSiteVideo(video) {
    if (!(await askDeleteClip())) return;
    try {
      await host.siteVideoDelete(video.id, video.type);
    } catch (err) {
      log(`suppression : ${errorText(err)}`);
      toast(tv('delete.failed'));
    }
    await renderLibrary();
  }

  async function toggleAutomation(auto, button) {
    const before = button.getAttribute('aria-checked') === 'true';
    const show = (on) => {
      button.setAttribute('aria-checked', String(on));
      const word = button.querySelector('.videos-auto-word');
      if (word) word.textContent = tv(on ? 'jobs.active' : 'jobs.paused');
    };
    show(!before);
    button.disabled = true;
    try {
      await host.automationSet(automationId(auto), !before);
      auto.active = !before;
    } catch (err) {
      log(`automatisation : ${errorText(err)}`);
      show(before);
      toast(tv('jobs.toggleFailed'));
    } finally {
      button.disabled = false;
    }
  }

  const { openLocalSort } = createLocalSort({
    shell,
    win,
    pieces: { videoUrl, expiryPillHtml, removeClip, redraw: () => renderLibrary() },
  });

  shell.videos = {
    renderLibrary,
    refreshLibrarySoon,
    openLocalSort,
    videoUrl,
    fileSrc,
    localRunCardHtml,
    projectTitle,
    clipTitle,
    clipHref,
    resume,
    moreClips,
    downloadClip,
    saveSiteVideo,
  };
  return shell.videos;
}
