// The guided brief's rules, apart from the page: the request sent to the service, the answers, the choice
// toggles and the send button's state.
import { fileName } from './composer-model.js';

export const MAX_BRIEF_TEXT = 2000;
export const MAX_SOURCE_NAME = 200;
export const MAX_FREE_ANSWER = 500;

const cut = (text, max) => Array.from(String(text ?? '')).slice(0, max).join('');
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The request of the Create view as the service reads it. `settings`: the subtitle language ('' for none),
// the clip-length key, the chosen count (null for automatic), the subtitle choice (null for the project's),
// the range sections (null without ranges), the chosen part {start, end} (or null) and the preview's length.
export function briefRequest({ text, projectId, attachment, part, durationSec, subtitleLanguage, clipLengthKey, clipCount, subtitles, sections }) {
  const options = {};
  if (subtitleLanguage) options.subtitleLanguage = subtitleLanguage;
  options.clipLength = clipLengthKey;
  if (clipCount !== null && clipCount !== undefined && !sections) options.clipCount = clipCount;
  if (subtitles) options.subtitles = subtitles;
  if (sections) options.sections = sections;

  const source = { name: cut(attachment.kind === 'link' ? attachment.url : fileName(attachment.path), MAX_SOURCE_NAME) };
  const length = part ? part.end - part.start : durationSec;
  const seconds = typeof length === 'number' && Number.isFinite(length) ? Math.round(length) : 0;
  if (seconds > 0) source.durationSec = seconds;

  const request = { text: cut(String(text ?? '').trim(), MAX_BRIEF_TEXT) };
  if (typeof projectId === 'string' && projectId) request.projectId = projectId;
  request.options = options;
  request.source = source;
  return request;
}

// The view's questions, keeping only well-formed ones.
export function questionsOf(view) {
  if (!isObject(view) || !Array.isArray(view.questions)) return [];
  return view.questions.filter((q) => isObject(q) && (typeof q.id === 'string' || typeof q.id === 'number'));
}

export function choicesOf(question) {
  return Array.isArray(question.choices) ? question.choices.filter((c) => isObject(c) && c.id !== undefined && c.id !== null) : [];
}

// A question that takes several choices.
export const isMulti = (question) => question.multi === true || question.kind === 'multi' || question.kind === 'components';

// A free answer is offered when the question allows one or has no choices.
export const takesText = (question) => question.allowText === true || choicesOf(question).length === 0;

// The choices after pressing `id`: added or removed for a multiple choice; else the only choice, or none
// when it was the chosen one.
export function toggleChoice(question, chosen, id) {
  const now = Array.isArray(chosen) ? chosen : [];
  if (isMulti(question)) return now.includes(id) ? now.filter((c) => c !== id) : [...now, id];
  return now.length === 1 && now[0] === id ? [] : [id];
}

// An answer counts when a choice is made or its free text is not blank.
export function isAnswered(entry) {
  if (!entry) return false;
  const chosen = Array.isArray(entry.choiceIds) && entry.choiceIds.length > 0;
  return chosen || (typeof entry.text === 'string' && entry.text.trim() !== '');
}

// The body of the answer call: one entry per answered question, in the view's order.
export function briefAnswers(view, answers) {
  const out = [];
  for (const question of questionsOf(view)) {
    const entry = answers[question.id];
    if (!isAnswered(entry)) continue;
    const answer = { questionId: question.id };
    if (Array.isArray(entry.choiceIds) && entry.choiceIds.length) answer.choiceIds = [...entry.choiceIds];
    const text = typeof entry.text === 'string' ? entry.text.trim() : '';
    if (text) answer.text = text;
    out.push(answer);
  }
  return { answers: out };
}

// The send button: its label key, whether it is disabled and the title listing the required questions
// still unanswered.
export function sendButton(view, answers, pending) {
  const questions = questionsOf(view);
  const answeredCount = questions.filter((q) => isAnswered(answers[q.id])).length;
  const missing = questions.filter((q) => q.required === true && !isAnswered(answers[q.id]));
  const allRequired = questions.length > 0 && questions.every((q) => q.required === true);
  let label = 'create:brief.skip';
  if (pending === 'answer') label = 'create:brief.sending';
  else if (answeredCount > 0) label = 'create:brief.continue';
  const disabled = Boolean(pending) || missing.length > 0 || (answeredCount === 0 && allRequired);
  const missingTexts = missing.map((q) => String(q.question ?? ''));
  return { label, disabled, missing: missingTexts };
}

// The turns of the thread drawn as bubbles: a user's turn with text, a service turn unless its question
// is still open below.
export function visibleTurns(view) {
  if (!isObject(view) || !Array.isArray(view.messages)) return [];
  const open = new Set(questionsOf(view).map((q) => String(q.id)));
  return view.messages.filter((m) => {
    if (!isObject(m)) return false;
    if (m.role === 'user') return typeof m.text === 'string' && m.text !== '';
    const asked = isObject(m.question) ? m.question.id : undefined;
    if (asked !== undefined && asked !== null && open.has(String(asked))) return false;
    return typeof m.text === 'string' && m.text !== '';
  });
}

// A view that ends the brief: ready, and nothing left to ask.
export const isFinal = (view) => isObject(view) && view.ready === true && questionsOf(view).length === 0;

export { isObject };
