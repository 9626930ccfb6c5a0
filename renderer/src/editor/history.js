// The editor's undo and redo: up to `limit` earlier drafts; changes closer together than `mergeMs` make one
// step; a new change clears what could be redone.
export function createHistory({ limit = 100, mergeMs = 500 } = {}) {
  let past = [];
  let future = [];
  let lastAt = -Infinity;
  return {
    // Called before each change with the draft it replaces and the time of the change (ms).
    record(previous, at) {
      if (past.length === 0 || at - lastAt >= mergeMs) {
        past.push(previous);
        if (past.length > limit) past = past.slice(past.length - limit);
      }
      lastAt = at;
      future = [];
    },
    undo(current) {
      if (past.length === 0) return null;
      future.push(current);
      lastAt = -Infinity;
      return past.pop();
    },
    redo(current) {
      if (future.length === 0) return null;
      past.push(current);
      lastAt = -Infinity;
      return future.pop();
    },
    canUndo: () => past.length > 0,
    canRedo: () => future.length > 0,
  };
}
