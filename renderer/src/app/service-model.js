// How the page tells the user that the service does not answer as it should. A failed call of the service
// rejects with the core's text and, beside it, a machine code (`code` of the rejection) that says what
// happened; the page chooses its words from that code, never from the text:
// - "no_network": the name does not resolve or no route leads there: the computer has no network;
// - "unreachable": the service refused the connection, cut it or never answered it;
// - "too_slow": the service took the connection but did not answer in time;
// - "too_large": the service's answer was larger than any it should send, and was not read;
// - "refused": the service refused the session (401 or 403): only a new sign-in helps;
// - "failing", "declined": the service answered, but not with what was asked.
// A failure without a code is not one of the service's answers: the service is taken as failing.

const PROBLEMS = {
  no_network: 'offline',
  unreachable: 'unreachable',
  too_slow: 'slow',
  too_large: 'large',
  refused: 'refused',
};

// The machine code of a failure (its rejection, an Error or a text): empty when it has none.
export function failureCode(error) {
  return error && typeof error === 'object' && typeof error.code === 'string' ? error.code : '';
}

// The text of a failure: an Error's message, or the text itself.
export function failureText(error) {
  if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
  return String(error ?? '');
}

// "offline", "unreachable", "slow", "large", "refused" or "failing" for the failure of a service call.
export function serviceProblem(error) {
  return PROBLEMS[failureCode(error)] ?? 'failing';
}

// The catalogue key of the sentence for a problem; none without one.
export function problemKey(problem) {
  if (problem === 'offline') return 'desktop:error.offline';
  if (problem === 'unreachable') return 'desktop:service.unreachable';
  if (problem === 'slow') return 'desktop:service.slow';
  if (problem === 'large') return 'desktop:service.tooLarge';
  if (problem === 'refused') return 'desktop:service.refused';
  if (problem === 'failing') return 'desktop:service.failing';
  return null;
}

// The catalogue key for a failure that the service's own words cannot explain (no network, the service out
// of reach or too slow, its answer too large, the session refused); none for an answer of the service or a
// failure without a code.
export function noAnswerKey(error) {
  const problem = PROBLEMS[failureCode(error)];
  return problem ? problemKey(problem) : null;
}
