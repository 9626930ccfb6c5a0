// The launch of a scene plan: its files uploaded once each, the quote asked again 0.7 s after the last change
// once one was shown, the payment with its request id, and the tracking of the generation until it is over.
import {
  OVER_STATUSES,
  createRequestIds,
  creditsNeeded,
  quoteTotal,
  sceneBodyOf,
  sceneFilesOf,
} from './scenes-model.js';

const REQUOTE_MS = 700;
const UPLOAD_ASKS = 60;
const UPLOAD_WAIT_MS = 1500;
const TRACK_MS = 3000;
const REFUSED_READS = 10;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const jobIdOf = (data) => (isObject(data) && typeof data.id === 'string' && data.id !== '' ? data.id : null);

// deps: host, scenes (the page's scenes state), timers {setTimeout, clearTimeout}, t, credits (dollars to
// credits), creditsText ("{n} crédits"), uuid, readFile (a file's bytes as base64), projectId(), prompt()
// (the composer's text), shared() (the composer's reference pictures), language() (the speech language),
// aiMode(), ready(), walletPath(), walletUrl() (the workspace wallet's top-up address), pulse(on) (the top
// bar's top-up pulse), render(what).
export function createSceneLaunch(deps) {
  const { host, scenes, timers, t } = deps;
  const ids = createRequestIds(deps.uuid);
  const launch = {
    quote: null,
    stale: false,
    rev: 0,
    asked: 0,
    requote: null,
    pending: null,
    problem: null,
    job: null,
    timer: null,
    sent: new WeakMap(),
  };
  scenes.launch = launch;
  const failed = () => ({ message: t('create:scenes.failed') });
  const render = (...what) => {
    for (const w of what) deps.render(w);
  };

  const jobRunning = () => Boolean(launch.job && !OVER_STATUSES.includes(launch.job.status));
  const busy = () => launch.pending === 'pay' || jobRunning();
  const wallet = () =>
    launch.problem?.code === 'wallet_required' || Boolean(launch.quote && launch.quote.payable !== true);

  // Every plan change: the shown quote goes, and a new one is asked 0.7 s after the last change.
  function sceneStale({ keepWallet = false } = {}) {
    launch.rev += 1;
    if (launch.quote || launch.pending === 'quote') launch.stale = true;
    launch.quote = null;
    if (!(keepWallet && launch.problem?.code === 'wallet_required')) launch.problem = null;
    sceneRequote();
  }

  function sceneRequote() {
    if (launch.requote !== null) timers.clearTimeout(launch.requote);
    launch.requote = null;
    if (!launch.stale) return;
    launch.requote = timers.setTimeout(() => {
      launch.requote = null;
      if (launch.stale && !launch.pending && deps.aiMode() && deps.ready() && !jobRunning()) sceneCall('quote');
    }, REQUOTE_MS);
  }

  // Uploads each file not yet sent, then waits until the service has them ready. Returns a problem or null.
  async function sendSceneFiles(projectId, files) {
    const fresh = [];
    const freshFiles = new Map();
    for (const file of files) {
      if (launch.sent.has(file)) continue;
      const name = file.name || 'reference';
      let answer = null;
      try {
        answer = await host.sceneUpload(projectId, name, file.type || '', await deps.readFile(file));
      } catch {
        answer = null;
      }
      const assetId = answer?.ok ? answer.data?.assetId : null;
      if (!assetId) {
        if (answer?.error?.code === 'wallet_required') return answer.error;
        return { message: t('create:scenes.fileFailed', { name }) };
      }
      launch.sent.set(file, assetId);
      fresh.push(assetId);
      freshFiles.set(assetId, file);
    }
    for (let ask = 0; fresh.length && ask < UPLOAD_ASKS; ask += 1) {
      let items = [];
      try {
        const answer = await host.sceneUploads(fresh);
        if (answer?.ok && Array.isArray(answer.data?.items)) items = answer.data.items;
      } catch {
        items = [];
      }
      const statusOf = new Map(items.map((item) => [item?.id, item?.status]));
      const bad = fresh.filter((id) => statusOf.get(id) === 'failed');
      if (bad.length) {
        // A failed asset is never sent again: the next launch uploads its file anew.
        for (const id of bad) launch.sent.delete(freshFiles.get(id));
        return failed();
      }
      if (fresh.every((id) => statusOf.get(id) === 'ready')) return null;
      if (ask + 1 < UPLOAD_ASKS) await new Promise((resolve) => timers.setTimeout(resolve, UPLOAD_WAIT_MS));
    }
    return null;
  }

  // The body of the plan, its files uploaded first. Returns {body} or {problem}.
  async function sceneBody() {
    const projectId = deps.projectId();
    if (!projectId) return { problem: failed() };
    const shared = deps.shared();
    const problem = await sendSceneFiles(projectId, [...sceneFilesOf(scenes), ...shared]);
    if (problem) return { problem };
    const body = sceneBodyOf(scenes, {
      projectId,
      prompt: deps.prompt(),
      shared: shared.map((file) => launch.sent.get(file)),
      assetOf: (file) => launch.sent.get(file),
      language: deps.language(),
      t,
    });
    return { body };
  }

  async function sceneCall(kind) {
    if (launch.requote !== null) timers.clearTimeout(launch.requote);
    launch.requote = null;
    const r = launch.rev;
    const n = ++launch.asked;
    if (kind === 'quote') launch.stale = false;
    launch.pending = kind;
    launch.problem = null;
    render('run', 'bar', ...(kind === 'pay' ? ['blocks'] : []));
    let answer = null;
    let problem = null;
    try {
      const built = await sceneBody();
      if (built.problem) problem = built.problem;
      else if (kind === 'quote') answer = await host.sceneQuote(built.body);
      else {
        const id = ids.idFor('scene', built.body);
        try {
          answer = await host.sceneCreate(built.body, id);
        } finally {
          if (answer) ids.forget('scene');
        }
      }
    } catch {
      answer = null;
    }
    if (kind === 'quote' && (n !== launch.asked || r !== launch.rev)) {
      launch.stale = true;
    } else if (answer && !answer.ok) {
      launch.problem = answer.error && typeof answer.error === 'object' ? answer.error : failed();
    } else if (answer && kind === 'quote') {
      // An answer without a price is no quote: it must not read as credits too short, and the press that
      // asked it is told it failed rather than left without a word.
      launch.quote = isObject(answer.data) ? answer.data : null;
      if (!launch.quote) launch.problem = failed();
    } else if (answer && !jobIdOf(answer.data)) {
      // A payment with no generation to follow could be neither tracked nor cancelled: it failed.
      launch.problem = failed();
    } else if (answer) {
      launch.quote = null;
      launch.job = { id: answer.data?.id, status: answer.data?.status };
      watchSceneJob();
    } else {
      launch.problem = problem ?? failed();
    }
    if (launch.problem?.code === 'wallet_required') deps.pulse(true);
    launch.pending = null;
    render('run', 'bar', 'job', ...(kind === 'pay' ? ['blocks'] : []));
    sceneRequote();
  }

  // The launch button: the top-up page when credits are short, else a quote, then the payment.
  function runScenes() {
    if (wallet()) {
      deps.pulse(false);
      const url = launch.problem?.topUpUrl ?? deps.walletUrl();
      // The unpayable quote and its problem go: the next press asks against the new balance.
      launch.quote = null;
      launch.problem = null;
      render('run');
      return host.openSiteBrowser(deps.walletPath(url));
    }
    if (launch.pending || jobRunning() || !deps.ready()) return undefined;
    return sceneCall(launch.quote ? 'pay' : 'quote');
  }

  // Follows the generation: each read 3 s after the previous answer, until it is over.
  function watchSceneJob() {
    if (launch.timer !== null) timers.clearTimeout(launch.timer);
    launch.timer = null;
    const job = launch.job;
    if (!job?.id) return;
    let refused = 0;
    const read = async () => {
      launch.timer = null;
      let answer = null;
      try {
        answer = await host.sceneGet(job.id);
      } catch {
        answer = null;
      }
      // Another generation, or one already over: the answer is not this one's any more.
      if (launch.job !== job || OVER_STATUSES.includes(job.status)) return;
      if (answer?.ok) {
        refused = 0;
        Object.assign(job, answer.data && typeof answer.data === 'object' ? answer.data : {}, { id: job.id });
      } else if (answer && (refused += 1) >= REFUSED_READS) {
        job.status = 'FAILED';
        job.error = answer.error ?? failed();
      }
      render('job');
      if (OVER_STATUSES.includes(job.status)) {
        render('run', 'blocks', 'bar');
        return;
      }
      launch.timer = timers.setTimeout(read, TRACK_MS);
    };
    read();
  }

  async function cancelSceneJob() {
    const job = launch.job;
    if (!job?.id) return;
    let answer = null;
    try {
      answer = await host.sceneCancel(job.id);
    } catch {
      answer = null;
    }
    if (answer?.ok && answer.data?.status && launch.job === job && !OVER_STATUSES.includes(job.status)) {
      job.status = answer.data.status;
      render('job');
    }
  }

  // What the launch button shows: {label, wallet, disabled}.
  function runLabel({ signedIn = true } = {}) {
    const credits = deps.credits;
    if (launch.pending) return { label: t('create:scenes.sending'), wallet: false, disabled: true };
    if (wallet()) {
      const need = creditsNeeded(launch.quote, launch.problem, credits);
      const label =
        need === null
          ? t('create:scenes.topUpPlain')
          : t('create:scenes.topUp', { price: deps.creditsText(need) });
      return { label, wallet: true, disabled: false, need };
    }
    const total = launch.quote ? quoteTotal(launch.quote, credits) : null;
    const label = launch.quote
      ? t('create:scenes.pay', { price: deps.creditsText(total ?? 0) })
      : t('create:scenes.launch');
    const disabled = !signedIn || !deps.projectId() || !deps.ready() || jobRunning();
    return { label, wallet: false, disabled, total };
  }

  // The notice line's problem: "Scène {n} · " when it names a scene, then its message.
  function problemText() {
    const p = launch.problem;
    if (!p || wallet()) return '';
    const message = typeof p.message === 'string' && p.message ? p.message : t('create:scenes.failed');
    return Number.isInteger(p.scene) ? `${t('create:scenes.scene', { n: p.scene + 1 })} · ${message}` : message;
  }

  return {
    state: launch,
    busy,
    jobRunning,
    wallet,
    sceneStale,
    sceneRequote,
    sceneCall,
    sendSceneFiles,
    sceneBody,
    runScenes,
    watchSceneJob,
    cancelSceneJob,
    runLabel,
    problemText,
    requestIdFor: ids.idFor,
    forgetRequestId: ids.forget,
  };
}
