// Start-up and the page's command round trip of the real program, under Xvfb:
//   node bench/startup.mjs <trovalex-desktop of the test build>
// Cold start to first (contentful) paint is measured from the moment the session asks WebKitWebDriver to start the
// program to the page's first paint (both in wall-clock milliseconds).
import { startApp } from '../tests/e2e/harness.mjs';

if (process.argv[2]) process.env.TROVALEX_BINARY = process.argv[2];

const runs = 5;
const starts = [];
let roundTrip = null;
for (let i = 0; i < runs; i++) {
  const asked = Date.now();
  const app = await startApp();
  try {
    const paint = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const read = () => {
        const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-paint' || e.name === 'first-contentful-paint');
        if (p) done(performance.timeOrigin + p.startTime); else requestAnimationFrame(read);
      };
      read();`);
    starts.push(paint - asked);
    if (i === runs - 1) {
      roundTrip = await app.driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        (async () => {
          for (let i = 0; i < 20; i++) await window.trovalex.appInfo();
          const n = 500, t0 = performance.now();
          for (let i = 0; i < n; i++) await window.trovalex.appInfo();
          done((performance.now() - t0) / n);
        })();`);
    }
  } finally {
    await app.stop();
  }
}
starts.sort((a, b) => a - b);
console.log(`cold start to first paint: median ${starts[Math.floor(runs / 2)]} ms (min ${starts[0]}, max ${starts.at(-1)}) over ${runs} runs`);
console.log(`app_info round trip through the page: ${roundTrip.toFixed(3)} ms`);
