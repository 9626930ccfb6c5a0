// Children of the clip pipeline: work that has time runs behind the work that is waited for.
// Run with: node --test tests/pipeline/children.test.mjs

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { runProcess } from '../../runtime/pipeline/children.mjs';

// The nice value of the shell itself (field 19 of its stat), read once it is told to.
const NICE_OF_SELF = 'read go; set -- $(cat /proc/$$/stat); shift 18; echo "$1"';

async function niceOfChild(options) {
  const result = runProcess('sh', ['-c', NICE_OF_SELF], { ...options, pipeStdin: true, collectStdout: true, onChild: (child) => child.stdin.end('go\n') });
  const { code, stdout } = await result;
  assert.equal(code, 0);
  return Number(stdout.toString().trim());
}

describe('child priority', { skip: process.platform !== 'linux' && 'reads /proc' }, () => {
  test('a child started behind runs at a lower priority than this process, the others at its own', async () => {
    const own = await niceOfChild({});
    const behind = await niceOfChild({ behind: true });
    assert.ok(own < 19, `own nice ${own}`);
    assert.ok(behind > own, `behind ${behind}, own ${own}`);
  });
});
