// How the page tells the user that the service does not answer as it should. A call that got no answer at
// all fails with the core's "offline" code or one of its texts that begin "pas de réseau": the service
// cannot be reached. Any other failure is an answer of the service that is not the one asked for (an error
// status, an unreadable reply): the service is failing.

const NO_ANSWER = /^(offline$|pas de réseau\b)/;

// "offline" or "failing" for the failure of a service call (its rejection, an Error or a text).
export function serviceProblem(error) {
  const text = error && typeof error === 'object' && 'message' in error ? error.message : error;
  return NO_ANSWER.test(String(text ?? '').trim()) ? 'offline' : 'failing';
}

// The catalogue key of the sentence for a problem; none without one.
export function problemKey(problem) {
  if (problem === 'offline') return 'desktop:error.offline';
  if (problem === 'failing') return 'desktop:service.failing';
  return null;
}
