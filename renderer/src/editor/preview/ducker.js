// The ducker: lowers the added music under the clip's own voice. Its per-sample kernel runs in the page
// (tests, fallbacks) and, from the very same source text, inside the audio worklet processor registered as
// "trovalex-ducker".

export const DUCKER_NAME = 'trovalex-ducker';
export const DUCKER_SETTINGS = Object.freeze({ threshold: 0.05, ratio: 3, attackMs: 30, releaseMs: 400, knee: 2.82843 });

// Self-contained on purpose: its text is copied into the worklet module.
export function createDuckerKernel(sampleRate, settings) {
  const threshold = settings.threshold;
  const ratio = settings.ratio;
  const rootKnee = Math.sqrt(settings.knee);
  const attack = Math.min(1, 4000 / (settings.attackMs * sampleRate));
  const release = Math.min(1, 4000 / (settings.releaseMs * sampleRate));
  const T = Math.log(threshold);
  const K0 = Math.log(threshold / rootKnee);
  const K1 = Math.log(threshold * rootKnee);
  const floor = (threshold / rootKnee) ** 2;
  const kneeEnd = (K1 - T) / ratio + T;
  let follower = 0;

  // Gain for a follower value (a mean square): the ratio above the threshold, a cubic Hermite curve
  // across the knee, 1 below it.
  function gainFor(f) {
    if (!(f > floor)) return 1;
    const s = 0.5 * Math.log(f);
    let g;
    if (s < K1) {
      const h = K1 - K0;
      const u = (s - K0) / h;
      const u2 = u * u;
      const u3 = u2 * u;
      g = (2 * u3 - 3 * u2 + 1) * K0 + (u3 - 2 * u2 + u) * h * 1 + (-2 * u3 + 3 * u2) * kneeEnd + (u3 - u2) * h * (1 / ratio);
    } else {
      g = (s - T) / ratio + T;
    }
    return Math.exp(g - s);
  }

  // One sample: moves the follower toward the key's level and returns the gain.
  function step(keyChannels, i) {
    let level = 0;
    const n = keyChannels ? keyChannels.length : 0;
    if (n) {
      let sum = 0;
      for (let c = 0; c < n; c += 1) sum += Math.abs(keyChannels[c][i]);
      level = sum / n;
      level *= level;
    }
    follower += (level - follower) * (level > follower ? attack : release);
    return gainFor(follower);
  }

  // A block: each output channel is the bed's same channel (or its first, or silence) times the gain.
  function process(bed, key, out) {
    const frames = out.length ? out[0].length : 0;
    for (let i = 0; i < frames; i += 1) {
      const gain = step(key, i);
      for (let c = 0; c < out.length; c += 1) {
        const source = bed && bed.length ? bed[c] || bed[0] : null;
        out[c][i] = source ? source[i] * gain : 0;
      }
    }
  }

  return { gainFor, step, process, get follower() { return follower; } };
}

// The worklet module's text, built from the kernel above.
export function duckerModuleSource() {
  return [
    `const createDuckerKernel = (${createDuckerKernel.toString()});`,
    `const SETTINGS = ${JSON.stringify(DUCKER_SETTINGS)};`,
    'class DuckerProcessor extends AudioWorkletProcessor {',
    '  constructor() { super(); this.kernel = createDuckerKernel(sampleRate, SETTINGS); }',
    '  process(inputs, outputs) { this.kernel.process(inputs[0], inputs[1], outputs[0]); return true; }',
    '}',
    `registerProcessor(${JSON.stringify(DUCKER_NAME)}, DuckerProcessor);`,
    '',
  ].join('\n');
}

// Registers the processor from a module built in memory (a blob address, revoked once loaded) and returns
// a ducker node with two inputs (the ducked bed, then the key), or null when the worklet is unavailable.
export async function loadDucker(context, { Blob: BlobType = globalThis.Blob, URL: URLType = globalThis.URL, Node } = {}) {
  if (!context?.audioWorklet || !BlobType || !URLType?.createObjectURL) return null;
  const url = URLType.createObjectURL(new BlobType([duckerModuleSource()], { type: 'text/javascript' }));
  try {
    await context.audioWorklet.addModule(url);
  } catch {
    return null;
  } finally {
    URLType.revokeObjectURL(url);
  }
  const NodeType = Node ?? globalThis.AudioWorkletNode;
  try {
    return new NodeType(context, DUCKER_NAME, { numberOfInputs: 2, numberOfOutputs: 1, outputChannelCount: [2] });
  } catch {
    return null;
  }
}
