// Draws the preview's picture, frame by frame, from a scene: the framing panes cut from the source (with
// optional masks), overlays, on-screen elements, zoom, shake and colour grade, over the end card's
// background colour. WebGL 2 when the page has it; otherwise a 2D canvas draws the panes, the on-screen
// elements and the darkening of title cards.
//
// scene = {
//   background: '#RRGGBB',
//   panes:    [{source, crop: {x, y, w, h} of the source (0–1), box: {x, y, w, h} of the frame (0–1), opacity, mask}],
//   overlays: [{source, crop?, box, opacity}]          layers, comparison overlays, emoji images
//   elements: [{box, fill: '#RRGGBB', opacity}]        on-screen elements
//   zoom: 1, shake: {x, y} (fractions of the frame), grade: {brightness, contrast, saturation}, darken: 0–1,
// }

const FULL = Object.freeze({ x: 0, y: 0, w: 1, h: 1 });

export function sourceSize(source) {
  if (!source) return { width: 0, height: 0 };
  const width = source.videoWidth || source.naturalWidth || source.displayWidth || source.width || 0;
  const height = source.videoHeight || source.naturalHeight || source.displayHeight || source.height || 0;
  return { width, height };
}

// A source can be drawn once it has a picture (a video with its current frame decoded).
export function sourceReady(source) {
  if (!source) return false;
  if (typeof source.readyState === 'number' && 'videoWidth' in source && source.readyState < 2) return false;
  const { width, height } = sourceSize(source);
  return width > 0 && height > 0;
}

// A box of the frame (fractions) in canvas pixels, zoomed about the centre and shaken.
export function boxPixels(box, width, height, { zoom = 1, shake } = {}) {
  const b = box ?? FULL;
  const z = Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
  const sx = shake?.x ?? 0;
  const sy = shake?.y ?? 0;
  return {
    x: ((b.x - 0.5) * z + 0.5 + sx) * width,
    y: ((b.y - 0.5) * z + 0.5 + sy) * height,
    w: b.w * z * width,
    h: b.h * z * height,
  };
}

// The part of a source to draw, in its pixels.
export function cropPixels(crop, source) {
  const c = crop ?? FULL;
  const { width, height } = sourceSize(source);
  return { x: c.x * width, y: c.y * height, w: c.w * width, h: c.h * height };
}

export function parseColour(hex, fallback = [0, 0, 0]) {
  const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(String(hex ?? ''));
  return m ? [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)] : fallback;
}

const opacityOf = (item) => (Number.isFinite(item?.opacity) ? Math.min(1, Math.max(0, item.opacity)) : 1);

// --- 2D fallback -----------------------------------------------------------------------------------------

export class CanvasCompositor {
  constructor(canvas, context = canvas.getContext('2d')) {
    this.canvas = canvas;
    this.ctx = context;
    this.kind = '2d';
  }

  draw(scene = {}) {
    const { ctx, canvas } = this;
    const { width, height } = canvas;
    const [r, g, b] = parseColour(scene.background);
    ctx.save();
    ctx.globalAlpha = 1;
    ctx.fillStyle = `rgb(${r}, ${g}, ${b})`;
    ctx.fillRect(0, 0, width, height);
    const view = { zoom: scene.zoom, shake: scene.shake };
    for (const pane of [...(scene.panes ?? []), ...(scene.overlays ?? [])]) {
      if (!sourceReady(pane.source)) continue;
      const src = cropPixels(pane.crop, pane.source);
      const dst = boxPixels(pane.box, width, height, view);
      ctx.globalAlpha = opacityOf(pane);
      ctx.drawImage(pane.source, src.x, src.y, src.w, src.h, dst.x, dst.y, dst.w, dst.h);
    }
    for (const element of scene.elements ?? []) {
      const [er, eg, eb] = parseColour(element.fill, [255, 255, 255]);
      const dst = boxPixels(element.box, width, height);
      ctx.globalAlpha = opacityOf(element);
      ctx.fillStyle = `rgb(${er}, ${eg}, ${eb})`;
      ctx.fillRect(dst.x, dst.y, dst.w, dst.h);
    }
    if (scene.darken > 0) {
      ctx.globalAlpha = Math.min(1, scene.darken);
      ctx.fillStyle = 'rgb(0, 0, 0)';
      ctx.fillRect(0, 0, width, height);
    }
    ctx.restore();
  }

  destroy() {}
}

// --- WebGL 2 -----------------------------------------------------------------------------------------------

const VERTEX = `#version 300 es
in vec2 a_unit;
uniform vec4 u_dst;
uniform vec4 u_src;
out vec2 v_tex;
out vec2 v_unit;
void main() {
  vec2 p = u_dst.xy + a_unit * u_dst.zw;
  gl_Position = vec4(p.x * 2.0 - 1.0, 1.0 - p.y * 2.0, 0.0, 1.0);
  v_tex = u_src.xy + a_unit * u_src.zw;
  v_unit = a_unit;
}`;

const FRAGMENT = `#version 300 es
precision mediump float;
in vec2 v_tex;
in vec2 v_unit;
uniform sampler2D u_image;
uniform sampler2D u_mask;
uniform bool u_hasMask;
uniform bool u_solid;
uniform vec3 u_colour;
uniform float u_opacity;
uniform vec3 u_grade;
out vec4 outColour;
void main() {
  vec4 c = u_solid ? vec4(u_colour, 1.0) : texture(u_image, v_tex);
  if (!u_solid) {
    vec3 rgb = c.rgb + u_grade.x;
    rgb = (rgb - 0.5) * u_grade.y + 0.5;
    float l = dot(rgb, vec3(0.2126, 0.7152, 0.0722));
    c.rgb = clamp(mix(vec3(l), rgb, u_grade.z), 0.0, 1.0);
  }
  float a = c.a * u_opacity;
  if (u_hasMask) a *= texture(u_mask, v_unit).a;
  outColour = vec4(c.rgb * a, a);
}`;

function compile(gl, type, text) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, text);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader) || 'shader');
  return shader;
}

export class WebGLCompositor {
  constructor(canvas, gl = canvas.getContext('webgl2', { premultipliedAlpha: true, alpha: false })) {
    if (!gl) throw new Error('WebGL 2 unavailable');
    this.canvas = canvas;
    this.gl = gl;
    this.kind = 'webgl2';
    const program = gl.createProgram();
    gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, VERTEX));
    gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(program) || 'program');
    this.program = program;
    this.u = {};
    for (const name of ['u_dst', 'u_src', 'u_image', 'u_mask', 'u_hasMask', 'u_solid', 'u_colour', 'u_opacity', 'u_grade']) {
      this.u[name] = gl.getUniformLocation(program, name);
    }
    this.vao = gl.createVertexArray();
    gl.bindVertexArray(this.vao);
    const buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([0, 0, 1, 0, 0, 1, 1, 1]), gl.STATIC_DRAW);
    const loc = gl.getAttribLocation(program, 'a_unit');
    gl.enableVertexAttribArray(loc);
    gl.vertexAttribPointer(loc, 2, gl.FLOAT, false, 0, 0);
    this.buffer = buffer;
    this.textures = new Map();
  }

  #texture(source, unit) {
    const { gl } = this;
    let texture = this.textures.get(source);
    if (!texture) {
      texture = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, texture);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      this.textures.set(source, texture);
    }
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
    return texture;
  }

  #quad(dst, width, height) {
    const { gl, u } = this;
    gl.uniform4f(u.u_dst, dst.x / width, dst.y / height, dst.w / width, dst.h / height);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }

  draw(scene = {}) {
    const { gl, u, canvas } = this;
    const { width, height } = canvas;
    gl.viewport(0, 0, width, height);
    const [r, g, b] = parseColour(scene.background);
    gl.clearColor(r / 255, g / 255, b / 255, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.useProgram(this.program);
    gl.bindVertexArray(this.vao);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.uniform1i(u.u_image, 0);
    gl.uniform1i(u.u_mask, 1);
    const grade = scene.grade ?? {};
    const view = { zoom: scene.zoom, shake: scene.shake };
    const seen = new Set();
    for (const [items, graded] of [
      [scene.panes ?? [], true],
      [scene.overlays ?? [], false],
    ]) {
      gl.uniform3f(u.u_grade, graded ? grade.brightness ?? 0 : 0, graded ? grade.contrast ?? 1 : 1, graded ? grade.saturation ?? 1 : 1);
      for (const pane of items) {
        if (!sourceReady(pane.source)) continue;
        this.#texture(pane.source, 0);
        seen.add(pane.source);
        const hasMask = sourceReady(pane.mask);
        if (hasMask) {
          this.#texture(pane.mask, 1);
          seen.add(pane.mask);
        }
        const c = pane.crop ?? FULL;
        gl.uniform4f(u.u_src, c.x, c.y, c.w, c.h);
        gl.uniform1i(u.u_hasMask, hasMask ? 1 : 0);
        gl.uniform1i(u.u_solid, 0);
        gl.uniform1f(u.u_opacity, opacityOf(pane));
        this.#quad(boxPixels(pane.box, width, height, view), width, height);
      }
    }
    gl.uniform1i(u.u_solid, 1);
    gl.uniform1i(u.u_hasMask, 0);
    gl.uniform4f(u.u_src, 0, 0, 1, 1);
    for (const element of scene.elements ?? []) {
      const [er, eg, eb] = parseColour(element.fill, [255, 255, 255]);
      gl.uniform3f(u.u_colour, er / 255, eg / 255, eb / 255);
      gl.uniform1f(u.u_opacity, opacityOf(element));
      this.#quad(boxPixels(element.box, width, height), width, height);
    }
    if (scene.darken > 0) {
      gl.uniform3f(u.u_colour, 0, 0, 0);
      gl.uniform1f(u.u_opacity, Math.min(1, scene.darken));
      this.#quad({ x: 0, y: 0, w: width, h: height }, width, height);
    }
    // Textures of sources that left the scene are freed.
    for (const [source, texture] of this.textures) {
      if (!seen.has(source)) {
        gl.deleteTexture(texture);
        this.textures.delete(source);
      }
    }
  }

  // Frees the pictures of the sources drawn so far; the context and its program stay.
  release() {
    for (const texture of this.textures.values()) this.gl.deleteTexture(texture);
    this.textures.clear();
  }

  destroy() {
    const { gl } = this;
    this.release();
    gl.deleteBuffer(this.buffer);
    gl.deleteVertexArray(this.vao);
    gl.deleteProgram(this.program);
    // The page keeps only a few WebGL contexts: this one is given back now, not when it is collected.
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  }
}

// A canvas that takes the place of one already bound to a WebGL context (a canvas keeps the first kind of
// context it gave, so the 2D fallback needs a fresh one).
export function replaceCanvas(canvas) {
  const fresh = canvas.ownerDocument.createElement('canvas');
  fresh.className = canvas.className;
  fresh.style.cssText = canvas.style.cssText;
  fresh.width = canvas.width;
  fresh.height = canvas.height;
  if (canvas.parentNode) canvas.replaceWith(fresh);
  return fresh;
}

// WebKit keeps the memory of a context given back with loseContext() until its canvas is collected, which
// can be long after, and a page may hold only a few contexts: with the software GL each closed player left
// some 8 MB behind. A closed player hands its WebGL compositor back, and the next player of the page draws
// on the same canvas and context.
const spareWebGL = new WeakMap();

function reusable(compositor) {
  return compositor.kind === 'webgl2' && !compositor.gl.isContextLost?.();
}

/** A compositor for a new player of doc: the one a closed player handed back, else one on a fresh canvas. */
export function takeCompositor(doc) {
  const spare = spareWebGL.get(doc);
  spareWebGL.delete(doc);
  if (spare && reusable(spare)) return spare;
  spare?.destroy();
  return createCompositor(doc.createElement('canvas'));
}

/**
 * Takes a closed player's compositor back. A WebGL one is kept, its pictures freed and its canvas emptied,
 * for the next player of the page (one at most); any other is destroyed.
 */
export function giveBackCompositor(compositor) {
  const { canvas } = compositor;
  const doc = canvas.ownerDocument;
  if (doc && reusable(compositor) && !spareWebGL.has(doc)) {
    compositor.release();
    spareWebGL.set(doc, compositor);
  } else {
    compositor.destroy();
  }
  // At no size a canvas keeps no pixels; the next player sizes it again, which clears it.
  canvas.width = 0;
  canvas.height = 0;
}

// The compositor for a canvas: WebGL 2 when available, else the 2D fallback (on a fresh canvas when the
// WebGL context was obtained but could not be set up; the compositor's `canvas` is the one drawn on).
export function createCompositor(canvas) {
  let gl = null;
  try {
    gl = canvas.getContext('webgl2', { premultipliedAlpha: true, alpha: false });
    if (gl) return new WebGLCompositor(canvas, gl);
  } catch {
    // fall through to 2D
  }
  return new CanvasCompositor(gl ? replaceCanvas(canvas) : canvas);
}

// Emoji overlays: the emoji drawn once with the system's colour emoji font (Debian's Noto Color Emoji, where
// installed) on a 512-pixel canvas, as an image address; null where the page has no canvas.
const emojiImages = new Map();
export function emojiImageUrl(emoji, doc = globalThis.document) {
  const text = [...String(emoji ?? '')].filter((c) => c.codePointAt(0) !== 0xfe0f).join('');
  if (!text || !doc?.createElement) return null;
  if (!emojiImages.has(text)) {
    let url = null;
    try {
      const canvas = doc.createElement('canvas');
      canvas.width = 512;
      canvas.height = 512;
      const g = canvas.getContext('2d');
      g.font = '440px "Noto Color Emoji", sans-serif';
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      g.fillText(text, 256, 280);
      url = canvas.toDataURL('image/png');
    } catch {
      url = null;
    }
    emojiImages.set(text, url);
  }
  return emojiImages.get(text);
}
