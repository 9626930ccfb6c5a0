// The live section under Create: the follow form, the engine box, the followed channels with their state,
// their clips in progress and their clips made. It lives on the live clipper's messages; it reads a
// channel's clips when its row opens, and starts the clipper after sign-in and from "Réessayer".
import {
  applyLiveMessage,
  canPublish,
  channelErrorSentence,
  connectedAccounts,
  createLiveWatch,
  engineCause,
  errorText,
  followFailure,
  followSentence,
  markPublishing,
  platformOfLink,
  removeMadeClip,
  saveRecords,
  settlePublished,
  shownState,
  tileAccounts,
} from './live-model.js';
import { problemKey } from './service-model.js';

const ADDED_MS = 4000;
const MAX_TILES = 8;
const PLATFORMS = ['youtube', 'twitch', 'kick'];
const MOOD_EMOJI = { drame: '🎭', drole: '😂', conseil: '💡', clash: '⚔️', emotion: '🥹', hype: '🔥', annonce: '📣', fail: '💥', victoire: '🏆' };

export function installLive(shell) {
  const { $, host, t, log } = shell;
  const storage = globalThis.localStorage;
  const liveWatch = createLiveWatch(storage);
  const desk = (key, vars) => t(`desktop:${key}`, vars);
  const save = () => saveRecords(storage, liveWatch.clips);
  let addedTimer = null;

  const shown = () => {
    const screen = shell.nav?.screen?.();
    return !screen || (screen.view === 'creer' && !screen.sitePage);
  };
  const redraw = () => {
    if (shown()) render();
  };

  // ---- Starting -----------------------------------------------------------------------------------

  function start() {
    if (liveWatch.starting) return liveWatch.starting;
    liveWatch.starting = (async () => {
      try {
        await host.liveStart();
        liveWatch.channels = channelsOf(await host.liveList());
        try {
          const status = await host.liveStatus();
          if (typeof status.suspended === 'boolean') liveWatch.suspended = status.suspended;
          if (Array.isArray(status.channels) && status.channels.length) liveWatch.channels = channelsOf(status.channels);
        } catch {
          // the status can wait for the next message
        }
        try {
          const clips = await host.liveClips();
          for (const [id, lists] of Object.entries(clips || {})) liveWatch.made[id] = listsOf(lists);
        } catch {
          // the clips come again with the next message
        }
        liveWatch.started = true;
        liveWatch.error = null;
      } catch (err) {
        log(`clip on live : ${errorText(err)}`);
        liveWatch.error = errorText(err);
      } finally {
        liveWatch.starting = null;
        redraw();
      }
    })();
    return liveWatch.starting;
  }

  const channelsOf = (list) => applyChannels(list);
  function applyChannels(list) {
    const probe = { channels: [] };
    applyLiveMessage(probe, { type: 'channels', channels: list }, { now: Date.now, log, save, cloudSync() {} });
    return probe.channels;
  }
  const listsOf = (lists) => ({
    inProgress: Array.isArray(lists?.inProgress) ? lists.inProgress : [],
    done: Array.isArray(lists?.done) ? lists.done : [],
  });

  // A ready clip is sent to the user's space when cloud mode is on (the top bar knows).
  const cloudSync = () => shell.cloud?.syncCloud?.();
  host.onLiveMessage((message) => {
    applyLiveMessage(liveWatch, message, { now: () => Date.now(), log, save, cloudSync });
    redraw();
  });

  // ---- Publishing a made clip ---------------------------------------------------------------------

  // The publishing panel, when the page has one.
  const panel = () => (shell.publish && typeof shell.publish.openPublish === 'function' ? shell.publish : null);
  const currentProjectId = () => (shell.workspace.data && shell.workspace.data.currentId) || null;

  // "Publier": the panel opens on the clip with its text and its still connected accounts ticked; the
  // record is "publishing" once the panel sends (its first progress event) and takes the posts' outcome.
  function publish(record, clip) {
    const open = panel();
    if (!open) return;
    liveWatch.publishOpened.add(record.id);
    const ticked = connectedAccounts(shell.state.posting, record.accountIds).map((a) => a.id);
    const onSent = (posts) => {
      if (settlePublished(liveWatch, record.id, posts)) {
        save();
        redraw();
      }
    };
    try {
      const title = record.title || clip.title || '';
      open.openPublish(record.projectId, record.clipIndex, title, record.caption || null, ticked, onSent);
    } catch (err) {
      liveWatch.publishOpened.delete(record.id);
      log(`clip on live : publier ${errorText(err)}`);
    }
  }
  if (typeof host.onPublishProgress === 'function') {
    host.onPublishProgress((progress) => {
      if (markPublishing(liveWatch, progress)) {
        save();
        redraw();
      }
    });
  }

  // ---- Following a channel ------------------------------------------------------------------------

  async function follow() {
    const field = $('live-link');
    const url = field ? field.value.trim() : '';
    if (!url || liveWatch.busy) return;
    liveWatch.busy = true;
    liveWatch.formError = null;
    liveWatch.formCause = null;
    render();
    const channel = {
      url,
      mode: 'review',
      accountIds: [...liveWatch.picked],
      siteProjectId: currentProjectId(),
      maxPerHour: 6,
    };
    try {
      if (liveWatch.starting) await liveWatch.starting;
      let added;
      try {
        added = await host.liveAdd(channel);
      } catch (err) {
        if (errorText(err) !== 'not_running') throw err;
        await start();
        if (liveWatch.error) throw Object.assign(new Error(liveWatch.error), { detail: 'start' });
        added = await host.liveAdd(channel);
      }
      const current = $('live-link');
      if (current) current.value = '';
      if (added && typeof added.id === 'string') {
        liveWatch.open.add(added.id);
        if (!liveWatch.channels.some((c) => c.id === added.id)) liveWatch.channels = [...liveWatch.channels, ...channelsOf([added])];
      }
      liveWatch.added = (added && (added.channel || added.id)) || '';
      if (addedTimer) clearTimeout(addedTimer);
      addedTimer = setTimeout(() => {
        liveWatch.added = null;
        redraw();
      }, ADDED_MS);
    } catch (err) {
      const failure = followFailure(err);
      log(`clip on live : suivi refusé ${failure.code}${failure.detail ? ` · ${failure.detail}` : ''}`);
      if (failure.report) Promise.resolve(host.liveReport(failure.code, failure.detail)).catch(() => {});
      liveWatch.formCause = failure.code;
      liveWatch.formError = failure.code;
    } finally {
      liveWatch.busy = false;
      redraw();
    }
  }

  // Commands sent from the rows and the stop-all button only log their failure: the state comes back as
  // messages.
  const quietly = (what, promise) =>
    Promise.resolve(promise).catch((err) => log(`clip on live : ${what} ${errorText(err)}`));

  async function openRow(id) {
    if (liveWatch.open.has(id)) {
      liveWatch.open.delete(id);
      render();
      return;
    }
    liveWatch.open.add(id);
    render();
    try {
      const clips = await host.liveClips(id);
      if (clips && clips[id]) liveWatch.made[id] = listsOf(clips[id]);
    } catch (err) {
      log(`clip on live : clips ${errorText(err)}`);
    }
    redraw();
  }

  async function deleteClip(clip, button) {
    const ok = await shell.askConfirm({
      title: t('videos:delete.title'),
      body: t('videos:delete.body'),
      confirm: t('videos:delete.confirm'),
      danger: true,
    });
    if (!ok) return;
    button.disabled = true;
    try {
      await host.liveDeleteClip(clip.id);
      if (clip.projectId) await host.libraryRemove(clip.projectId);
      removeMadeClip(liveWatch, { clipId: clip.id, channelId: clip.channelId, projectId: clip.projectId }, save);
    } catch (err) {
      log(`clip on live : suppression ${errorText(err)}`);
      shell.toast(t('videos:delete.failed'));
      button.disabled = false;
    }
    redraw();
  }

  async function removeChannel(channel) {
    const name = channel.channel || channel.id;
    const ok = await shell.askConfirm({
      title: desk('live.removeTitle', { name }),
      body: desk('live.removeBody'),
      confirm: desk('live.remove'),
      danger: true,
    });
    if (ok) quietly('remove', host.liveRemove(channel.id));
  }

  // ---- Drawing ------------------------------------------------------------------------------------

  const el = (tag, className, text) => {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  };
  const button = (className, text, onClick) => {
    const b = el('button', className, text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  };
  // The host's address of a local picture.
  const fileSrc = (path) => {
    const ipc = globalThis.__TROVALEX_IPC__;
    return typeof path === 'string' && path && ipc && typeof ipc.convertFileSrc === 'function' ? ipc.convertFileSrc(path) : '';
  };
  const hhmm = (iso) => {
    const d = new Date(iso);
    if (!Number.isFinite(d.getTime())) return '';
    return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  };

  function render() {
    const root = $('creer-live');
    if (!root) return;
    root.replaceChildren(drawSection());
  }

  function drawSection() {
    const section = el('section', 'live');
    section.append(el('h2', 'live-title', desk('live.title')), el('p', 'live-intro', desk('live.intro')));
    section.append(drawForm());
    if (liveWatch.error) section.append(drawEngineBox());
    if (liveWatch.channels.length) {
      const bar = el('div', 'live-bar');
      bar.append(
        button('live-stop-all', desk(liveWatch.suspended ? 'live.resumeAll' : 'live.stopAll'), () =>
          quietly('suspend', liveWatch.suspended ? host.liveResumeAll() : host.liveSuspend()),
        ),
      );
      if (liveWatch.suspended) bar.append(el('p', 'live-all-stopped', desk('live.allStopped')));
      section.append(bar);
    }
    const list = el('div', 'live-channels');
    for (const channel of liveWatch.channels) list.append(drawChannel(channel));
    section.append(list);
    return section;
  }

  function drawForm() {
    const form = el('form', 'live-form');
    form.id = 'live-form';
    form.append(el('h3', 'live-form-title', desk('live.form.title')));
    const row = el('div', 'live-form-row');
    const field = el('input', 'live-link');
    field.id = 'live-link';
    field.type = 'url';
    field.placeholder = desk('live.placeholder');
    field.autocomplete = 'off';
    const previous = $('live-link');
    if (previous) field.value = previous.value;
    const logos = el('span', 'live-logos');
    const paint = () => {
      const platform = platformOfLink(field.value);
      for (const logo of logos.children) logo.classList.toggle('is-dim', Boolean(platform) && logo.dataset.platform !== platform);
    };
    for (const p of PLATFORMS) {
      const logo = el('span', `live-logo live-logo-${p}`, p === 'youtube' ? 'YouTube' : p === 'twitch' ? 'Twitch' : 'Kick');
      logo.dataset.platform = p;
      logos.append(logo);
    }
    field.addEventListener('input', () => {
      paint();
      if (liveWatch.formError) {
        liveWatch.formError = null;
        liveWatch.formCause = null;
        const message = form.querySelector('.live-form-error');
        if (message) message.remove();
      }
    });
    paint();
    const submit = el('button', 'live-follow', desk('live.addButton'));
    submit.type = 'submit';
    submit.id = 'live-follow';
    submit.disabled = liveWatch.busy;
    row.append(logos, field, submit);
    form.append(row);
    form.append(drawAccounts());
    form.append(el('p', 'live-form-limit', desk('live.form.limit')));
    if (liveWatch.formError) {
      const { key, beside } = followSentence(liveWatch.formError, desk);
      const message = el('p', 'live-form-error', desk(key));
      message.setAttribute('role', 'alert');
      if (beside) message.append(' ', el('span', 'live-form-cause', beside));
      form.append(message);
    } else if (liveWatch.added !== null) {
      form.append(el('p', 'live-form-added', desk('live.added', { name: liveWatch.added })));
    }
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      follow();
    });
    return form;
  }

  // Until the list of accounts is read, or when the service could not give it, no account is known: what
  // shows it says so (the list being read, or why the read failed) rather than that there is none; null
  // once the list is known.
  function accountsUnknown() {
    const posting = shell.state.posting;
    if (posting && !posting.error) return null;
    return t(posting ? problemKey(posting.problem ?? 'failing') : 'project:accounts.loading');
  }

  // The project's connected accounts of an available platform, ticked or not for the next follow; without
  // any, a link to the project page where accounts are connected.
  function drawAccounts() {
    const box = el('div', 'live-accounts');
    box.append(el('span', 'live-accounts-label', desk('live.form.accounts')));
    const posting = shell.state.posting;
    const unknown = accountsUnknown();
    if (unknown !== null) {
      box.append(el('p', 'live-accounts-unknown', unknown));
      return box;
    }
    const accounts = tileAccounts(posting, currentProjectId());
    if (!accounts.length) {
      const link = el('a', 'live-accounts-none', desk('live.noAccounts'));
      link.href = '#projet';
      box.append(link);
      return box;
    }
    for (const account of accounts) {
      const picked = liveWatch.picked.has(account.id);
      const tile = button(`live-account${picked ? ' is-picked' : ''}`, '', () => {
        if (liveWatch.picked.has(account.id)) liveWatch.picked.delete(account.id);
        else liveWatch.picked.add(account.id);
        render();
      });
      tile.dataset.accountId = account.id;
      tile.append(el('span', `live-account-mark live-mark-${account.platform}`), isolated(el('span', 'live-account-name', accountName(account))));
      if (typeof account.displayName === 'string' && account.displayName) tile.title = account.displayName;
      tile.setAttribute('aria-pressed', String(picked));
      box.append(tile);
    }
    return box;
  }

  // A name in its own direction: "@nora.clips" stays so in a right-to-left page.
  const isolated = (node) => {
    node.dir = 'auto';
    return node;
  };

  // An account as the user knows it: "@" and its handle, else its display name.
  function accountName(account) {
    if (typeof account.handle === 'string' && account.handle) return `@${account.handle}`;
    return typeof account.displayName === 'string' && account.displayName ? account.displayName : account.id;
  }

  function drawEngineBox() {
    const box = el('div', 'live-engine');
    box.setAttribute('role', 'alert');
    if (liveWatch.error === 'session_required') {
      box.append(el('p', null, desk('live.error.session')));
    } else {
      const p = el('p', null, desk('live.error.engine'));
      p.append(' ', el('span', 'live-engine-cause', engineCause(liveWatch.error, desk)));
      box.append(p);
    }
    box.append(button('live-retry', desk('live.retry'), () => start()));
    return box;
  }

  function drawChannel(channel) {
    const state = shownState(liveWatch, channel);
    const status = liveWatch.status[channel.id] || {};
    const open = liveWatch.open.has(channel.id);
    const item = el('article', `live-channel is-${state}${open ? ' is-open' : ''}`);
    item.dataset.channelId = channel.id;
    const head = el('div', 'live-channel-head');
    const avatar = el('span', `live-avatar${state === 'watching' ? ' is-live' : ''}${state === 'error' ? ' is-error' : ''}`);
    const name = channel.channel.trim();
    avatar.append(el('span', 'live-avatar-letter', name.charAt(0).toUpperCase()));
    if (typeof channel.avatar === 'string' && channel.avatar.startsWith('https://')) {
      const img = el('img', 'live-avatar-img');
      img.alt = '';
      img.src = channel.avatar;
      avatar.append(img);
    }
    avatar.append(el('span', `live-platform live-logo-${channel.platform}`));
    const title = button('live-channel-name', name, () => openRow(channel.id));
    title.setAttribute('aria-expanded', String(open));
    const stateLabel = el('span', 'live-state', desk(`live.state.${state}`));
    stateLabel.dataset.state = state;
    const perHour = channel.maxPerHour ?? 6;
    const lastHour = channel.clipsLastHour ?? 0;
    const count = el('span', `live-per-hour${lastHour >= perHour && state === 'watching' ? ' is-alert' : ''}`, `${lastHour} / ${perHour}`);
    const made = liveWatch.made[channel.id] || { inProgress: [], done: [] };
    const running = el('span', 'live-running', made.inProgress.length ? String(made.inProgress.length) : '');
    const messages = el('span', 'live-messages', state === 'watching' ? desk('live.messages', { count: status.messages ?? 0 }) : '');
    const paused = channel.state === 'paused' || channel.paused === true;
    const toggle = el('input', 'live-switch');
    toggle.type = 'checkbox';
    toggle.checked = !paused;
    toggle.disabled = liveWatch.suspended;
    toggle.setAttribute('aria-label', desk(paused ? 'live.resume' : 'live.watch'));
    toggle.addEventListener('change', () => quietly('pause', paused ? host.liveResume(channel.id) : host.livePause(channel.id)));
    head.append(avatar, title, stateLabel, messages, count, running, toggle);
    item.append(head);
    if (state === 'error') {
      const { key, beside } = channelErrorSentence(status.code, desk);
      const reason = el('p', 'live-channel-error', desk(key));
      reason.setAttribute('role', 'status');
      if (beside) reason.append(' ', el('span', 'live-form-cause', beside));
      item.append(reason);
    }
    if (open) item.append(drawOpenRow(channel, state, status, made));
    return item;
  }

  function drawOpenRow(channel, state, status, made) {
    const body = el('div', 'live-channel-body');
    if (status.notice === 'failed') body.append(el('p', 'live-notice', desk('live.notice.failed')));
    else if (status.notice) body.append(el('p', 'live-notice', desk(`live.held.${status.notice}`)));
    if (state === 'watching' && status.title) body.append(el('p', 'live-live-title', status.title));
    const settings = el('div', 'live-settings');
    const perHour = el('input', 'live-per-hour-input');
    perHour.type = 'number';
    perHour.min = '1';
    perHour.max = '20';
    perHour.value = String(channel.maxPerHour ?? 6);
    perHour.setAttribute('aria-label', desk('live.perHour'));
    perHour.addEventListener('change', () => {
      const value = Math.min(20, Math.max(1, Math.round(Number(perHour.value) || 6)));
      quietly('update', host.liveUpdate(channel.id, { maxPerHour: value }));
    });
    const semantic = el('label', 'live-semantic');
    const semanticBox = el('input');
    semanticBox.type = 'checkbox';
    semanticBox.checked = channel.semantic !== false;
    semanticBox.addEventListener('change', () => quietly('update', host.liveUpdate(channel.id, { semantic: semanticBox.checked })));
    semantic.append(semanticBox, ' ', desk('live.semantic'));
    // The accounts chosen for the channel, once the list says which are still connected.
    const chosen = connectedAccounts(shell.state.posting, channel.accountIds);
    const unknown = Array.isArray(channel.accountIds) && channel.accountIds.length ? accountsUnknown() : null;
    const accounts = el('span', 'live-channel-accounts', chosen.length ? null : unknown ?? desk('live.noAccount'));
    chosen.forEach((account, i) => accounts.append(...(i ? [', '] : []), isolated(el('bdi', null, accountName(account)))));
    settings.append(el('span', 'live-per-hour-label', desk('live.perHour')), perHour, semantic, accounts);
    settings.append(button('live-remove', desk('live.remove'), () => removeChannel(channel)));
    body.append(settings);

    body.append(el('h4', 'live-list-title', desk('live.inProgress')));
    const tiles = el('div', 'live-tiles');
    if (!made.inProgress.length) tiles.append(el('p', 'live-empty', desk('live.nothingInProgress')));
    for (const clip of made.inProgress.slice(0, MAX_TILES)) tiles.append(drawTile(clip));
    body.append(tiles);

    body.append(el('h4', 'live-list-title', desk('live.generated')));
    const cards = el('div', 'live-cards');
    if (!made.done.length) cards.append(el('p', 'live-empty', desk('live.nothingGenerated')));
    for (const clip of made.done) cards.append(drawCard(clip));
    body.append(cards);
    return body;
  }

  function drawTile(clip) {
    const tile = el('div', `live-tile is-${clip.status}`);
    tile.append(el('span', 'live-tile-time', hhmm(clip.triggeredAt)), el('span', 'live-tile-status', desk(`live.made.${clip.status}`)));
    if (clip.status === 'rendering') {
      const ratio = typeof clip.ratio === 'number' && Number.isFinite(clip.ratio) ? clip.ratio : 0;
      const bar = el('span', 'live-tile-bar');
      bar.style.width = `${Math.max(6, Math.round(Math.min(1, Math.max(0, ratio)) * 100))}%`;
      tile.append(bar);
    }
    return tile;
  }

  function recordOf(clip) {
    return (
      liveWatch.clips.find((r) => clip.id && r.clipId === clip.id) ||
      liveWatch.clips.find((r) => r.projectId === clip.projectId && r.clipIndex === clip.clipIndex) ||
      null
    );
  }

  function drawCard(clip) {
    const record = recordOf(clip);
    const card = el('div', `live-card is-${clip.status}`);
    card.dataset.clipId = clip.id || '';
    const thumb = fileSrc(clip.thumbnail);
    if (thumb) {
      const img = el('img', 'live-card-thumb');
      img.alt = '';
      img.src = thumb;
      card.append(img);
    }
    const titleText = clip.title || desk('live.untitled');
    const title = el('a', 'live-card-title', titleText);
    if (clip.projectId) title.href = `#edit/${clip.projectId}/${clip.clipIndex || 1}`;
    card.append(title, el('span', 'live-card-time', hhmm(clip.triggeredAt)));
    let label;
    if (['failed', 'cancelled', 'held'].includes(clip.status)) label = desk(`live.made.${clip.status}`);
    else if (record && record.status === 'pending' && record.note === 'noAccount') label = desk('live.noAccountQueued');
    else if (record) label = desk(`live.clip.${record.status}`);
    else label = desk('live.made.ready');
    const parts = [label];
    if (clip.status === 'failed' && (clip.stage || clip.code)) parts.push([clip.stage, clip.code].filter(Boolean).join(' '));
    if (clip.status === 'held' && clip.reason) parts.push(desk(`live.held.${clip.reason}`));
    if (typeof clip.mood === 'string' && MOOD_EMOJI[clip.mood]) {
      const score = typeof clip.score === 'number' && Number.isFinite(clip.score) ? ` ${clip.score.toFixed(1)}` : '';
      parts.push(`${MOOD_EMOJI[clip.mood]} ${desk(`live.mood.${clip.mood}`)}${score}`);
    }
    card.append(el('span', 'live-card-status', parts.join(' · ')));
    const actions = el('div', 'live-card-actions');
    if (canPublish(record) && panel()) actions.append(button('live-publish', desk('live.publish'), () => publish(record, clip)));
    if (clip.status === 'held') {
      const validate = button('live-validate', desk('live.validate'), async () => {
        validate.disabled = true;
        try {
          await host.liveValidateClip(clip.id);
        } catch (err) {
          log(`clip on live : valider ${errorText(err)}`);
          validate.disabled = false;
          card.append(el('p', 'live-notice', desk('live.notice.failed')));
        }
      });
      actions.append(validate);
    }
    if (clip.id) {
      const remove = button('live-delete', '', () => deleteClip(clip, remove));
      remove.setAttribute('aria-label', t('videos:delete.confirm'));
      remove.innerHTML = shell.icon ? shell.icon('trash') : '';
      actions.append(remove);
    }
    card.append(actions);
    return card;
  }

  shell.afterSignInSteps.push(() => {
    start();
  });
  shell.live = { liveWatch, start, render, redraw, follow };
  return shell.live;
}
