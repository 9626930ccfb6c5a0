// The guided brief of the Create view: a written request is first read by the service, which may ask a
// few questions (choices and free text) in a thread under the composer, then gives the settings it read;
// the local clip job starts with them. Any failure to start the brief launches locally at once.
import { failureCode, noAnswerKey } from './service-model.js';
import {
  MAX_FREE_ANSWER,
  briefAnswers,
  briefRequest,
  choicesOf,
  isFinal,
  isObject,
  questionsOf,
  sendButton,
  takesText,
  toggleChoice,
  visibleTurns,
} from './brief-model.js';

export function createBrief(shell, ctx) {
  const { $, state, host, t, escapeHtml: esc, log } = shell;
  // data: the view shown (or null); answers by question id ({choiceIds, text}); pending: null, 'start' or
  // 'answer'; error: the line under the thread.
  const brief = { data: null, answers: {}, pending: null, error: null };
  state.brief = brief;
  // Raised whenever the brief is dropped: an answer to a call made before then belongs to a brief the user
  // gave up (or to another video) and must neither be drawn nor start a clip job.
  let round = 0;

  const connected = () => Boolean(state.session && state.session.connected);
  const shown = () => state.mode !== 'ai' && Boolean(brief.data || brief.error);
  const idOf = (view) => (typeof view.id === 'string' ? view.id : typeof view.id === 'number' ? String(view.id) : '');
  const entryOf = (question) => brief.answers[question.id] ?? { choiceIds: [], text: '' };

  function request() {
    const part = !ctx.isCleanup() && state.range ? state.range : null;
    const workspace = shell.workspace && shell.workspace.data;
    return briefRequest({
      text: $('ask').value,
      projectId: workspace ? workspace.currentId : null,
      attachment: state.attachment,
      part,
      durationSec: ctx.attachmentDuration(),
      subtitleLanguage: state.subtitleLanguage,
      clipLengthKey: state.clipLengthKey,
      clipCount: state.clipCount === null ? null : Math.min(state.clipCount, ctx.clipCeiling()),
      subtitles: state.subtitles,
      sections: ctx.rangeSections(),
    });
  }

  // --- Drawing --------------------------------------------------------------------------------------

  function bubble(turn) {
    const side = turn.role === 'user' ? 'brief-user' : 'brief-service';
    return `<p class="brief-bubble ${side}">${esc(turn.text)}</p>`;
  }

  function questionBlock(question, qi) {
    const entry = entryOf(question);
    const text = String(question.question ?? '');
    const choices = choicesOf(question);
    let out = `<div class="brief-question" data-question="${qi}"><p class="brief-ask">${esc(text)}`;
    if (question.required !== true) out += ` <span class="meta">${esc(t('create:brief.optional'))}</span>`;
    out += '</p>';
    if (choices.length) {
      out += `<div class="choices" role="group" aria-label="${esc(text)}">`;
      choices.forEach((choice, ci) => {
        const on = entry.choiceIds.includes(choice.id);
        const hint = typeof choice.hint === 'string' && choice.hint ? ` title="${esc(choice.hint)}"` : '';
        out +=
          `<button type="button" class="choice${on ? ' choice-on' : ''}" data-q="${qi}" data-c="${ci}" ` +
          `aria-pressed="${on}"${hint}>${esc(String(choice.label ?? ''))}</button>`;
      });
      out += '</div>';
    }
    if (takesText(question)) {
      const placeholder = t(choices.length ? 'create:brief.orWriteIt' : 'create:brief.yourAnswer');
      out +=
        `<input type="text" class="brief-text" data-text="${qi}" maxlength="${MAX_FREE_ANSWER}" ` +
        `placeholder="${esc(placeholder)}" aria-label="${esc(t('create:brief.freeAnswer', { question: text }))}" ` +
        `value="${esc(entry.text)}">`;
    }
    return `${out}</div>`;
  }

  function renderSend() {
    const button = $('brief-send');
    if (!button) return;
    const { label, disabled, missing } = sendButton(brief.data, brief.answers, brief.pending);
    button.textContent = t(label);
    button.disabled = disabled;
    if (missing.length) button.title = t('create:brief.answerFirst', { questions: missing.join(', ') });
    else button.removeAttribute('title');
    if (brief.pending === 'answer') button.setAttribute('aria-busy', 'true');
    else button.removeAttribute('aria-busy');
  }

  // The launch button: hidden while a view is shown, busy while the service reads the request.
  function renderLaunch() {
    const run = $('run');
    run.hidden = state.briefOpen;
    run.textContent = t(brief.pending === 'start' ? 'create:brief.reading' : 'create:brief.launch');
    if (brief.pending) run.disabled = true;
  }

  function render() {
    const box = $('brief');
    state.briefOpen = state.mode !== 'ai' && Boolean(brief.data);
    if (!shown()) {
      box.hidden = true;
      box.innerHTML = '';
      return;
    }
    box.hidden = false;
    let html = `<h2 id="brief-title" class="brief-title">${esc(t('create:brief.sectionLabel'))}</h2>`;
    if (brief.data) {
      html += `<div class="brief-turns">${visibleTurns(brief.data).map(bubble).join('')}</div>`;
      html += questionsOf(brief.data).map(questionBlock).join('');
      html +=
        `<div class="brief-actions"><button type="button" id="brief-drop" class="btn-ghost">${esc(t('create:brief.drop'))}</button>` +
        `<span class="composer-gap"></span><button type="button" id="brief-send" class="btn"></button></div>`;
    }
    if (brief.error) html += `<p id="brief-error" class="brief-error" role="alert">${esc(brief.error)}</p>`;
    box.innerHTML = html;
    renderSend();
  }

  // Redraws the thread and the composer around it.
  function redraw() {
    render();
    shell.composer.renderComposer();
  }

  // --- The dialogue ---------------------------------------------------------------------------------

  function takeIn(view) {
    brief.pending = null;
    brief.answers = {};
    brief.error = null;
    if (isFinal(view)) {
      brief.data = null;
      redraw();
      ctx.launchLocal(isObject(view.fields) ? view.fields : undefined);
      return;
    }
    brief.data = view;
    redraw();
    const box = $('brief');
    if (typeof box.scrollIntoView === 'function') box.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  }

  // "Lancer" outside the AI mode: through the brief when there is something to read and someone to read it.
  async function launch() {
    if (!state.attachment || state.running || brief.pending) return;
    const words = $('ask').value.trim() !== '';
    if (state.mode === 'ai' || !words || ctx.isCleanup() || !connected()) {
      ctx.launchLocal();
      return;
    }
    brief.pending = 'start';
    brief.error = null;
    redraw();
    const mine = round;
    let view;
    try {
      view = await host.briefStart(request());
    } catch (err) {
      log(`brief : ${err}`);
      view = undefined;
    }
    if (mine !== round) return;
    brief.pending = null;
    if (!isObject(view)) {
      // The service could not read the request: the Create view's own settings are used.
      redraw();
      ctx.launchLocal();
      return;
    }
    takeIn(view);
  }

  // What happened says the core's code; the service's refusal is shown in its own words.
  const errorText = (err) => {
    const key = noAnswerKey(err);
    if (key) return t(key);
    const text = typeof err === 'string' ? err : err && typeof err.message === 'string' ? err.message : String(err);
    if (text !== 'offline') return text;
    // No answer, and no code that says why.
    return t(failureCode(err) ? 'desktop:service.failing' : 'desktop:error.offline');
  };

  async function send() {
    if (!brief.data || sendButton(brief.data, brief.answers, brief.pending).disabled) return;
    const body = briefAnswers(brief.data, brief.answers);
    const id = idOf(brief.data);
    brief.pending = 'answer';
    brief.error = null;
    render();
    const mine = round;
    let view;
    let failure = null;
    try {
      view = await host.briefAnswer(id, body);
    } catch (err) {
      failure = errorText(err);
    }
    if (mine !== round) return;
    if (failure === null && !isObject(view)) failure = t('desktop:create.briefUnreadable');
    if (failure !== null) {
      // The answers stay, so the same answer can be sent again.
      brief.pending = null;
      brief.error = failure;
      render();
      return;
    }
    takeIn(view);
  }

  function drop() {
    round += 1;
    brief.data = null;
    brief.answers = {};
    brief.pending = null;
    brief.error = null;
    redraw();
  }

  function wire() {
    const box = $('brief');
    box.addEventListener('click', (event) => {
      const choice = event.target.closest('[data-c]');
      if (choice && brief.data && !brief.pending) {
        const question = questionsOf(brief.data)[Number(choice.dataset.q)];
        const picked = question && choicesOf(question)[Number(choice.dataset.c)];
        if (!picked) return;
        const entry = entryOf(question);
        brief.answers[question.id] = { ...entry, choiceIds: toggleChoice(question, entry.choiceIds, picked.id) };
        render();
        box.querySelector(`[data-q="${choice.dataset.q}"][data-c="${choice.dataset.c}"]`)?.focus();
        return;
      }
      if (event.target.closest('#brief-send')) send();
      else if (event.target.closest('#brief-drop')) drop();
    });
    box.addEventListener('input', (event) => {
      const field = event.target.closest('[data-text]');
      if (!field || !brief.data) return;
      const question = questionsOf(brief.data)[Number(field.dataset.text)];
      if (!question) return;
      brief.answers[question.id] = { ...entryOf(question), text: field.value };
      renderSend();
    });
    box.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || !event.target.closest('[data-text]')) return;
      event.preventDefault();
      if (!$('brief-send').disabled) send();
    });
  }

  const markup = () =>
    `<section id="brief" class="brief-thread" aria-labelledby="brief-title" hidden></section>`;

  return { launch, render, renderLaunch, drop, wire, markup };
}
