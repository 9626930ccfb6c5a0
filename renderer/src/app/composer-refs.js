// Montage reference images: example pictures that the clips of the current service project take their
// layout from. Each is sent at once to the project, read by the service, and cited by the job's sections.
import { MAX_REF_IMAGES, REF_POLL_MAX, REF_POLL_MS, REF_TYPES } from './composer-model.js';

const MAX_SIDE = 1920;
const JPEG_QUALITY = 0.9;

export function createRefs(shell) {
  const { $, state, host, t, escapeHtml: esc, log } = shell;
  const win = () => $('view-creer').ownerDocument.defaultView;

  const projectId = () => (shell.workspace.data && shell.workspace.data.currentId) || null;
  const refsOn = () => Boolean(shell.workspace.data && shell.workspace.data.references === true && projectId());

  // The picture as JPEG, its longer side at most 1920 pixels (never enlarged), in base64 without prefix.
  async function refImageData(blob) {
    const w = win();
    const bitmap = await w.createImageBitmap(blob);
    const scale = Math.min(1, MAX_SIDE / Math.max(bitmap.width, bitmap.height));
    const width = Math.max(1, Math.round(bitmap.width * scale));
    const height = Math.max(1, Math.round(bitmap.height * scale));
    const canvas = w.document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    canvas.getContext('2d').drawImage(bitmap, 0, 0, width, height);
    if (typeof bitmap.close === 'function') bitmap.close();
    const url = canvas.toDataURL('image/jpeg', JPEG_QUALITY);
    return url.slice(url.indexOf(',') + 1);
  }

  const attached = (image) => state.refImages.includes(image);

  function poll(image, round = 1) {
    win().setTimeout(async () => {
      if (!attached(image) || image.status !== 'analyzing') return;
      try {
        const answer = await host.editReferenceGet(image.project, image.id);
        if (answer && (answer.status === 'ready' || answer.status === 'failed')) {
          image.status = answer.status;
          image.reading = answer.status === 'ready' ? answer.reading ?? null : null;
          renderRefImages();
          return;
        }
      } catch (err) {
        log(`référence : ${err}`);
      }
      if (round < REF_POLL_MAX) poll(image, round + 1);
    }, REF_POLL_MS);
  }

  // Sends one image to the current project; nothing is sent without a project or with references off.
  function sendRefImage(image) {
    if (!refsOn()) return Promise.resolve();
    const project = projectId();
    image.project = project;
    image.id = null;
    image.status = 'sending';
    image.sending = (async () => {
      try {
        const data = await refImageData(image.blob);
        const answer = await host.editReferenceUpload(project, 'image/jpeg', data);
        if (answer && typeof answer.id === 'string' && answer.id) {
          image.id = answer.id;
          image.status = answer.status === 'ready' ? 'ready' : 'analyzing';
        } else image.status = 'failed';
      } catch (err) {
        log(`référence : ${err}`);
        image.status = 'failed';
      }
      renderRefImages();
      if (image.status === 'analyzing') poll(image);
    })();
    renderRefImages();
    return image.sending;
  }

  function addImages(files) {
    const images = [...(files || [])].filter((f) => REF_TYPES.includes(f.type));
    const room = MAX_REF_IMAGES - state.refImages.length;
    if (images.length > room) state.notice = t('create:composer.referencesMax', { max: MAX_REF_IMAGES });
    for (const blob of images.slice(0, Math.max(0, room))) {
      const image = { blob, url: win().URL.createObjectURL(blob), type: blob.type, status: null, id: null, project: null, reading: null, sending: null };
      state.refImages.push(image);
      sendRefImage(image);
    }
    shell.composer.renderComposer();
  }

  function removeRefImage(index) {
    const [image] = state.refImages.splice(index, 1);
    if (!image) return;
    win().URL.revokeObjectURL(image.url);
    if (image.id && image.project) {
      Promise.resolve(host.editReferenceDelete(image.project, image.id)).catch((err) => log(`référence : ${err}`));
    }
    renderRefImages();
  }

  // After a launch the images belong to that job: the next launch starts without them.
  function clearRefImages() {
    for (const image of state.refImages) win().URL.revokeObjectURL(image.url);
    state.refImages = [];
    renderRefImages();
  }

  // The reference identifiers put on every section (or on one section for all the clips).
  async function sectionsWithRefImages(sections) {
    if (!state.refImages.length) return sections;
    if (!refsOn()) {
      shell.jobs.addNote(t('desktop:create.referenceFailed'));
      return sections;
    }
    const project = projectId();
    const ids = [];
    for (const image of state.refImages) {
      await image.sending;
      if (!(image.id && image.project === project && image.status !== 'failed')) await sendRefImage(image);
      if (image.id && image.project === project && image.status !== 'failed') ids.push(image.id);
      else shell.jobs.addNote(t('desktop:create.referenceFailed'));
    }
    if (!ids.length) return sections;
    const base = sections && sections.length ? sections : [{ from: 1, to: null }];
    return base.map((s) => ({ ...s, referenceIds: [...new Set([...(s.referenceIds || []), ...ids])].slice(0, MAX_REF_IMAGES) }));
  }

  // What the service read in the first ready reference, as small labels.
  function readingMarks(reading) {
    if (!reading || typeof reading !== 'object') return '';
    const marks = [];
    const layout = reading.layout && reading.layout.type;
    const layoutKey = `project:references.read.layout.${layout}`;
    if (layout && t.has(layoutKey)) marks.push(t(layoutKey));
    if (reading.cards && reading.cards.hookTitle) marks.push(t('project:references.read.hookTitle'));
    const position = reading.subtitles && reading.subtitles.position;
    const positionKey = `project:references.read.position.${position}`;
    if (position && t.has(positionKey)) marks.push(t(positionKey));
    return marks.map((m) => `<span class="ref-mark">${esc(m)}</span>`).join('');
  }

  function renderRefImages() {
    const box = $('ref-images');
    if (!box) return;
    if (!refsOn()) {
      box.hidden = true;
      box.innerHTML = '';
      return;
    }
    box.hidden = false;
    const firstReady = state.refImages.find((i) => i.status === 'ready' && i.reading);
    const tiles = state.refImages
      .map((image, i) => {
        let status = '';
        if (image.status === 'analyzing' || image.status === 'sending') status = t('project:references.analyzing');
        else if (image.status === 'failed') status = t('project:references.failed');
        return (
          `<div class="ref-tile${image.status === 'failed' ? ' ref-failed' : ''}">` +
          `<img src="${esc(image.url)}" alt="" draggable="false">` +
          (status ? `<span class="ref-status">${esc(status)}</span>` : '') +
          `<button type="button" class="ref-remove" data-ref-remove="${i}" aria-label="${esc(t('project:references.remove'))}" ` +
          `title="${esc(t('project:references.remove'))}"${state.running ? ' disabled' : ''}>${shell.icon('close', 'size-3')}</button></div>`
        );
      })
      .join('');
    const add =
      state.refImages.length < MAX_REF_IMAGES
        ? `<button type="button" class="ref-add" data-ref-add aria-label="${esc(t('project:references.add'))}" ` +
          `title="${esc(t('project:references.add'))}"${state.running ? ' disabled' : ''}>${shell.icon('plus')}</button>`
        : '';
    box.innerHTML =
      `<div class="ref-head"><span class="ref-title">${esc(t('desktop:create.references'))}</span>` +
      `<span class="ref-marks">${firstReady ? readingMarks(firstReady.reading) : ''}</span></div>` +
      `<p class="meta">${esc(t('desktop:create.referencesHint'))}</p>` +
      `<div class="ref-row">${tiles}${add}</div>`;
  }

  function wire() {
    $('ref-images').addEventListener('click', (event) => {
      const remove = event.target.closest('[data-ref-remove]');
      if (remove) removeRefImage(Number(remove.dataset.refRemove));
      else if (event.target.closest('[data-ref-add]')) $('ref-input').click();
    });
    $('ref-input').addEventListener('change', (event) => {
      const files = [...(event.target.files || [])];
      event.target.value = '';
      addImages(files);
    });
  }

  return { refsOn, refImageData, sendRefImage, addImages, removeRefImage, clearRefImages, sectionsWithRefImages, renderRefImages, wire };
}
