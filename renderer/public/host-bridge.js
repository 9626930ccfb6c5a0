'use strict';
// The page's host object (window.trovalex): one member per operation the interface may ask of the core,
// each a thin wrapper over the host's command call, and one member per kind of event the core sends. The
// script also tells the core every 5 s that the page is alive, and owns the start screen
// (window.trovalexBoot), which must report a failed start even when the interface script never runs.
(() => {
  const ipc = window.__TROVALEX_IPC__;
  const invoke = (cmd, args) => (ipc ? ipc.invoke(cmd, args) : Promise.reject('host unavailable'));
  const listen = (event, handler) =>
    ipc ? ipc.listen(event, (e) => handler(e.payload)) : Promise.resolve(() => {});

  const given = (value, fallback = null) => (value === undefined ? fallback : value);
  const countOr = (value, fallback) => {
    const n = Number(value);
    return Number.isFinite(n) && n !== 0 ? n : fallback;
  };
  const finiteOrNull = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
  const textOrNull = (value) => (typeof value === 'string' ? value : null);

  // A set of the page's callbacks: `add` returns the function that removes one again.
  const callbackSet = () => {
    const callbacks = new Set();
    return {
      add: (cb) => {
        callbacks.add(cb);
        return () => callbacks.delete(cb);
      },
      call: (value) => {
        for (const cb of [...callbacks]) {
          try {
            cb(value);
          } catch (err) {
            console.error(err);
          }
        }
      },
    };
  };
  // Fan-out listener sets, each fed by one subscription made when the script loads.
  const fanOut = (event, emptyAsObject) => {
    const set = callbackSet();
    listen(event, (payload) => set.call(emptyAsObject && (payload === undefined || payload === null) ? {} : payload)).catch(
      () => {},
    );
    return set;
  };
  const jobMessages = fanOut('job:message', false);
  const publishProgress = fanOut('publish:progress', false);
  const cloudMessages = fanOut('cloud:message', true);

  // Live commands: sent through live_send, answered by a "live:message" reply with the same id. The ids
  // carry a tag of this page load, so a late reply to an earlier load never settles a command of this one.
  const LIVE_TIMEOUT_MS = 15000;
  const loadTag = Math.random().toString(36).slice(2, 8);
  let liveCounter = 0;
  const pendingLive = new Map();
  const liveMessages = callbackSet();
  listen('live:message', (payload) => {
    const message = payload === undefined || payload === null ? {} : payload;
    if (message.type === 'reply' && pendingLive.has(message.id)) {
      const waiting = pendingLive.get(message.id);
      pendingLive.delete(message.id);
      clearTimeout(waiting.timer);
      if (message.ok === true) {
        waiting.resolve(message);
      } else {
        const err = new Error(message.code || 'failed');
        err.detail = message.detail === undefined ? null : message.detail;
        waiting.reject(err);
      }
      return;
    }
    liveMessages.call(message);
  }).catch(() => {});

  const sendLive = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      liveCounter += 1;
      const id = `c${loadTag}-${liveCounter}`;
      const timer = setTimeout(() => {
        pendingLive.delete(id);
        reject(new Error('timeout'));
      }, LIVE_TIMEOUT_MS);
      pendingLive.set(id, { resolve, reject, timer });
      invoke('live_send', { command: { cmd, id, ...args } }).catch((err) => {
        if (!pendingLive.has(id)) return;
        clearTimeout(timer);
        pendingLive.delete(id);
        reject(err instanceof Error ? err : new Error(String(err)));
      });
    });

  const directEvent = (event, withPayload) => (cb) =>
    listen(event, (payload) => (withPayload ? cb(payload) : cb()));

  const host = {
    // Session
    sessionState: () => invoke('session_state'),
    sessionLogin: () => invoke('session_login'),
    sessionRefresh: () => invoke('session_refresh'),
    sessionLoginCancel: () => invoke('session_login_cancel'),
    sessionLogout: () => invoke('session_logout'),
    // Application and window
    appQuit: () => invoke('app_quit'),
    trayLabels: (open, quit) => invoke('tray_labels', { open, quit }),
    onCloseRequested: directEvent('app:close-requested', false),
    appInfo: () => invoke('app_info'),
    envCheck: () => invoke('env_check'),
    // Site view
    siteShow: (path, bounds) => invoke('site_show', { path: given(path), bounds }),
    siteBounds: (bounds) => invoke('site_bounds', { bounds }),
    siteHide: () => invoke('site_hide'),
    siteClip: (hole) => invoke('site_clip', { hole }),
    onWindowRelayout: directEvent('window:relayout', false),
    openSiteBrowser: (path) => invoke('open_site_browser', { path }),
    // Library, editing and files
    projectsPath: () => invoke('projects_path'),
    libraryList: () => invoke('library_list'),
    libraryRemove: (id) => invoke('library_remove', { id }),
    libraryRemoveClip: (id, index) => invoke('library_remove_clip', { id, index }),
    libraryKeepClip: (id, index) => invoke('library_keep_clip', { id, index }),
    clipEditState: (projectId, clipIndex) => invoke('clip_edit_state', { projectId, clipIndex }),
    clipPreviewMake: (projectId, clipIndex) => invoke('clip_preview_make', { projectId, clipIndex }),
    quoteFind: (projectId, query) => invoke('quote_find', { projectId, query }),
    clipDraftSave: (projectId, clipIndex, draft) => invoke('clip_draft_save', { projectId, clipIndex, draft }),
    openPath: (path) => invoke('open_path', { path }),
    pickSource: (label) => invoke('pick_source', { label: given(label) }),
    pickSources: (label) =>
      invoke('pick_sources', { label: given(label) }).then((reply) => (Array.isArray(reply) ? reply : [])),
    exportFile: (from, name, label) => invoke('export_file', { from, name: given(name), label: given(label) }),
    // Clip jobs
    startJob: (f = {}) =>
      invoke('job_start', {
        request: {
          rangeStartSec: finiteOrNull(f.rangeStartSec),
          rangeEndSec: finiteOrNull(f.rangeEndSec),
          sourcePath: f.sourcePath,
          clips: countOr(f.clips, 1),
          clipLength: countOr(f.clipLength, 30),
          clipLengthKey: textOrNull(f.clipLengthKey),
          prompt: f.prompt,
          language: f.language,
          style: f.style,
          subtitles: f.subtitles,
          sections: f.sections,
          subtitleLanguage: f.subtitleLanguage,
          siteProjectId: given(f.siteProjectId),
          cleanup: Boolean(f.cleanup),
          aiBroll: f.aiBroll === 'images' || f.aiBroll === 'video' ? f.aiBroll : null,
          passage: Boolean(f.passage),
          batchId: textOrNull(f.batchId),
          montageFrom: Array.isArray(f.montageFrom) && f.montageFrom.length > 0 ? f.montageFrom.slice(0, 10) : null,
        },
      }),
    editJob: (projectId, sourcePath, clipIndex, edit) =>
      invoke('job_start', { request: { projectId, sourcePath, editClip: clipIndex, edit } }),
    resumeJob: (projectId, sourcePath) => invoke('job_start', { request: { projectId, sourcePath, resume: true } }),
    moreClips: (projectId, sourcePath, count, sections) => {
      const more = Math.min(20, Math.max(1, countOr(count, 2)));
      const request = { projectId, sourcePath, more };
      if (Array.isArray(sections) && sections.length > 0) {
        request.clips = more;
        request.sections = sections;
      }
      return invoke('job_start', { request });
    },
    cancelJob: () => invoke('job_cancel'),
    onJobMessage: (cb) => jobMessages.add(cb),
    // Links and downloads
    linkFetch: (url) => invoke('link_fetch', { url }),
    linkInfo: (url) => invoke('link_info', { url }),
    filePreview: (path) => invoke('file_preview', { path }),
    videoDownload: (url) => invoke('video_download', { url }),
    downloadsOpen: () => invoke('downloads_open'),
    onDownloadProgress: directEvent('download:progress', true),
    onLinkProgress: directEvent('link:progress', true),
    onSiteDownload: directEvent('site:download', true),
    onBrowserFailed: directEvent('browser:failed', true),
    // Online workspace, brief, AI scenes, characters and cloud mode
    briefStart: (body) => invoke('brief_start', { body }),
    briefAnswer: (id, body) => invoke('brief_answer', { id, body }),
    workspace: (locale, projectId) => invoke('workspace_get', { locale, projectId: given(projectId) }),
    workspaceVideos: (locale, projectId) => invoke('workspace_videos', { locale, projectId: given(projectId) }),
    workspaceRename: (projectId, name) => invoke('workspace_rename', { projectId, name }),
    accountSounds: () => invoke('account_sounds'),
    editReferenceUpload: (projectId, contentType, data) =>
      invoke('edit_reference_upload', { projectId, contentType, data }),
    editReferenceGet: (projectId, refId) => invoke('edit_reference_get', { projectId, refId }),
    editReferenceDelete: (projectId, refId) => invoke('edit_reference_delete', { projectId, refId }),
    sceneCatalog: (lang) => invoke('scene_catalog', { lang }),
    sceneQuote: (plan) => invoke('scene_quote', { plan }),
    sceneDraft: (input) => invoke('scene_draft', { input }),
    sceneCreate: (plan, requestId) => invoke('scene_create', { plan, requestId }),
    sceneGet: (id) => invoke('scene_get', { id }),
    sceneCancel: (id) => invoke('scene_cancel', { id }),
    sceneUploads: (ids) => invoke('scene_uploads', { ids }),
    sceneUpload: (projectId, filename, contentType, data) =>
      invoke('scene_upload', { projectId, filename, contentType, data }),
    characterList: (projectId) => invoke('character_list', { projectId }),
    characterCreate: (input, requestId) => invoke('character_create', { input, requestId }),
    characterImport: (input, requestId) => invoke('character_import', { input, requestId }),
    characterGet: (id) => invoke('character_get', { id }),
    characterDelete: (id) => invoke('character_delete', { id }),
    cloudState: () => invoke('cloud_state'),
    cloudSet: (enabled) => invoke('cloud_set', { enabled }),
    cloudSync: () => invoke('cloud_sync'),
    onCloudMessage: (cb) => cloudMessages.add(cb),
    siteVideoSave: (outputId, type, name, label) =>
      invoke('workspace_video_save', { outputId, kind: given(type), name: given(name), label: given(label) }),
    siteVideoDelete: (outputId, type) => invoke('workspace_video_delete', { outputId, kind: given(type) }),
    automationSet: (id, active) => invoke('workspace_automation', { id, active: Boolean(active) }),
    // Publishing
    publishAccounts: () => invoke('publish_accounts'),
    publishConnect: (platform, pages) => invoke('publish_connect', { platform, pages: given(pages) }),
    publishConnectCancel: () => invoke('publish_connect_cancel'),
    publishClip: (request) => invoke('publish_clip', { request }),
    publishStatus: (postId) => invoke('publish_status', { postId }),
    publishSiteVideo: (request) => invoke('publish_site_video', { request }),
    accountPosts: (accountId) => invoke('publish_account_posts', { accountId }),
    openPost: (url) => invoke('open_post', { url }),
    publishMark: (accountId, at, projectId) =>
      invoke('publish_mark', { accountId, at: given(at), projectId: given(projectId) }),
    tiktokStats: (accountId, refresh) => invoke('tiktok_stats', { accountId, refresh: given(refresh, false) }),
    tiktokCreator: (accountId) => invoke('tiktok_creator', { accountId }),
    tiktokVideos: (accountId, cursor) => invoke('tiktok_videos', { accountId, cursor: given(cursor) }),
    onPublishProgress: (cb) => publishProgress.add(cb),
    // Updates
    updateCheck: () => invoke('update_check'),
    updateInstall: () => invoke('update_install'),
    updatePrefetch: () => invoke('update_prefetch'),
    updateDownload: () => invoke('update_download'),
    onUpdateProgress: directEvent('update:progress', true),
    // Dropped files
    onFileDrop: (cb) => {
      for (const type of ['enter', 'over', 'drop', 'leave']) {
        listen(`drag:${type}`, (payload) => cb({ type, paths: (payload && payload.paths) || [] })).catch(() => {});
      }
    },
    // Live clipping
    liveStart: () => invoke('live_start'),
    liveStop: () => invoke('live_stop'),
    liveReport: (code, detail, step) => invoke('live_report', { code, detail: given(detail), step: given(step) }),
    liveList: () => sendLive('list').then((r) => r.channels || []),
    liveAdd: (channel) => sendLive('add', { channel }).then((r) => r.channel),
    liveUpdate: (channelId, patch) => sendLive('update', { channelId, patch }).then((r) => r.channel),
    liveRemove: (channelId) => sendLive('remove', { channelId }),
    livePause: (channelId) => sendLive('pause', { channelId }).then((r) => r.channel),
    liveResume: (channelId) => sendLive('resume', { channelId }).then((r) => r.channel),
    liveSuspend: () => sendLive('suspend'),
    liveResumeAll: () => sendLive('resumeAll'),
    liveStatus: () => sendLive('status'),
    liveDeleteClip: (clipId) => sendLive('deleteClip', { clipId }),
    liveValidateClip: (clipId) => sendLive('validateClip', { clipId }),
    liveClips: (channelId) =>
      sendLive('clips', channelId === undefined ? {} : { channelId }).then((r) => r.clips || {}),
    onLiveMessage: (cb) => liveMessages.add(cb),
  };
  window.trovalex = Object.freeze(host);

  // The beat: at load, then every 5 s for the life of the page.
  const beat = () => invoke('renderer_alive').catch(() => {});
  beat();
  setInterval(beat, 5000);

  // The start screen.
  const BOOT_TEXTS = {
    fr: ["Ouverture de Trovalex…", "Trovalex n'a pas pu s'afficher.", 'Réessayer', "Réinitialiser l'affichage",
      "Vos vidéos, vos projets et votre connexion sont gardés : seuls les choix de cet ordinateur (style des sous-titres, projet ouvert) reviennent par défaut."],
    en: ['Opening Trovalex…', 'Trovalex could not be displayed.', 'Try again', 'Reset the display',
      "Your videos, projects and sign-in are kept: only this computer's choices (subtitle style, open project) go back to their defaults."],
    es: ['Abriendo Trovalex…', 'Trovalex no se pudo mostrar.', 'Reintentar', 'Restablecer la visualización',
      'Se conservan tus vídeos, proyectos y sesión: solo las preferencias de este ordenador (estilo de subtítulos, proyecto abierto) vuelven a sus valores predeterminados.'],
    de: ['Trovalex wird geöffnet…', 'Trovalex konnte nicht angezeigt werden.', 'Erneut versuchen', 'Anzeige zurücksetzen',
      'Deine Videos, Projekte und Anmeldung bleiben erhalten: Nur die Einstellungen dieses Computers (Untertitelstil, geöffnetes Projekt) werden zurückgesetzt.'],
    it: ['Apertura di Trovalex…', 'Non è stato possibile mostrare Trovalex.', 'Riprova', 'Reimposta la visualizzazione',
      'Video, progetti e accesso restano: solo le scelte di questo computer (stile dei sottotitoli, progetto aperto) tornano ai valori predefiniti.'],
    ru: ['Открываем Trovalex…', 'Не удалось отобразить Trovalex.', 'Повторить', 'Сбросить отображение',
      'Ваши видео, проекты и вход сохраняются: сбрасываются только настройки этого компьютера (стиль субтитров, открытый проект).'],
    tr: ['Trovalex açılıyor…', 'Trovalex görüntülenemedi.', 'Tekrar dene', 'Görünümü sıfırla',
      'Videoların, projelerin ve oturumun korunur: yalnızca bu bilgisayarın tercihleri (altyazı stili, açık proje) varsayılana döner.'],
    ja: ['Trovalex を開いています…', 'Trovalex を表示できませんでした。', '再試行', '表示をリセット',
      '動画、プロジェクト、ログイン状態はそのまま残ります。このパソコンの設定（字幕スタイル、開いているプロジェクト）だけが初期状態に戻ります。'],
    zh: ['正在打开 Trovalex…', 'Trovalex 无法显示。', '重试', '重置显示',
      '您的视频、项目和登录状态都会保留：只有这台电脑上的选择（字幕样式、打开的项目）恢复默认。'],
    ar: ['جارٍ فتح Trovalex…', 'تعذّر عرض Trovalex.', 'إعادة المحاولة', 'إعادة ضبط العرض',
      'تبقى فيديوهاتك ومشاريعك وتسجيل دخولك: تعود فقط اختيارات هذا الحاسوب (نمط الترجمة، المشروع المفتوح) إلى الوضع الافتراضي.'],
  };
  const bootLanguage = () => {
    const nav = window.navigator || {};
    const list = Array.isArray(nav.languages) && nav.languages.length > 0 ? nav.languages : [nav.language];
    for (const entry of list) {
      if (typeof entry !== 'string') continue;
      const base = entry.toLowerCase().split('-')[0];
      if (Object.prototype.hasOwnProperty.call(BOOT_TEXTS, base)) return base;
    }
    return 'fr';
  };
  const [opening, failure, retry, reset, resetWhy] = BOOT_TEXTS[bootLanguage()];
  const byId = (id) => document.getElementById(id);
  let booted = false;
  const bootText = byId('boot-text');
  if (bootText) bootText.textContent = opening;

  const boot = {
    done() {
      booted = true;
      const screen = byId('boot');
      if (screen) screen.hidden = true;
    },
    fail(error) {
      const screen = byId('boot');
      if (booted || !screen) return;
      console.error('[démarrage]', error);
      const text = byId('boot-text');
      if (text) text.textContent = failure;
      const retryText = byId('boot-retry-text');
      if (retryText) retryText.textContent = retry;
      const resetButton = byId('boot-reset');
      if (resetButton) {
        resetButton.title = `${reset}\n${resetWhy}`;
        resetButton.setAttribute('aria-label', `${reset}\n${resetWhy}`);
      }
      const actions = byId('boot-actions');
      if (actions) actions.hidden = false;
    },
  };
  window.trovalexBoot = boot;

  const retryButton = byId('boot-retry');
  if (retryButton) retryButton.addEventListener('click', () => window.location.reload());
  const resetButton = byId('boot-reset');
  if (resetButton) {
    resetButton.addEventListener('click', () => {
      try {
        window.localStorage.clear();
      } catch {
        // the storage may be unavailable
      }
      try {
        window.sessionStorage.clear();
      } catch {
        // the storage may be unavailable
      }
      window.location.reload();
    });
  }
  window.addEventListener('error', (event) => boot.fail(event.error || event.message));
  window.addEventListener('unhandledrejection', (event) => boot.fail(event.reason));
  setTimeout(() => boot.fail('timeout'), 30000);
})();
