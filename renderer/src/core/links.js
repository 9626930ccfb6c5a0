// How the interface judges links: which platform a link belongs to, which sources cannot be fetched,
// what name to show for a source, and how a link is taken out of typed or pasted text.

export const SOCIAL_PLATFORM_NAMES = {
  tiktok: 'TikTok',
  instagram: 'Instagram',
  youtube: 'YouTube',
  facebook: 'Facebook',
};

// In the order the platforms are tried.
export const SOCIAL_PLATFORM_DOMAINS = [
  ['tiktok', ['tiktok.com']],
  ['instagram', ['instagram.com']],
  ['youtube', ['youtube.com', 'youtu.be', 'youtube-nocookie.com']],
  ['facebook', ['facebook.com', 'fb.watch']],
];

export const UNSUPPORTED_DOMAINS = ['x.com', 'twitter.com', 'docs.google.com', 'photos.google.com', 'icloud.com'];

const VIMEO_HOSTS = ['vimeo.com', 'www.vimeo.com'];
const VIMEO_PLAYER_HOST = 'player.vimeo.com';
const DESKTOP_ONLY_DOMAINS = ['twitch.tv', 'kick.com'];
const YOUTUBE_MAIN = 'youtube.com';
const YOUTUBE_SHORT = 'youtu.be';
const YOUTUBE_IMAGE_HOST = 'i.ytimg.com';

export const onDomain = (host, domain) => host === domain || host.endsWith(`.${domain}`);

const parse = (value) => {
  try {
    return new URL(value);
  } catch {
    return null;
  }
};
const parseTrimmed = (value) => (typeof value === 'string' ? parse(value.trim()) : null);

export function classifyLink(value) {
  const url = parseTrimmed(value);
  if (!url || url.protocol !== 'https:') return 'invalid';
  const host = url.hostname.toLowerCase();
  if (SOCIAL_PLATFORM_DOMAINS.some(([, domains]) => domains.some((d) => onDomain(host, d)))) return 'social';
  if (UNSUPPORTED_DOMAINS.some((d) => onDomain(host, d))) return 'unsupported';
  if (VIMEO_HOSTS.includes(host)) return 'unsupported';
  if (host === VIMEO_PLAYER_HOST && url.pathname.startsWith('/video/')) return 'unsupported';
  return 'ok';
}

export function socialPlatform(value) {
  const url = parseTrimmed(value);
  if (!url) return null;
  const host = url.hostname.toLowerCase();
  const found = SOCIAL_PLATFORM_DOMAINS.find(([, domains]) => domains.some((d) => onDomain(host, d)));
  return found ? found[0] : null;
}

export function desktopOnlyLink(value) {
  const url = parseTrimmed(value);
  if (!url) return false;
  const host = url.hostname.toLowerCase();
  return DESKTOP_ONLY_DOMAINS.some((d) => onDomain(host, d));
}

export function linkSource(value) {
  const platform = socialPlatform(value);
  if (platform) return SOCIAL_PLATFORM_NAMES[platform];
  const text = String(value ?? '');
  if (text.startsWith('twitch-clip:')) return 'Twitch';
  const url = parse(text);
  if (!url) return text;
  const host = url.hostname.toLowerCase().replace(/^www\./, '');
  if (onDomain(host, 'twitch.tv')) return 'Twitch';
  if (onDomain(host, 'kick.com')) return 'Kick';
  if (host === 'drive.google.com' || host === 'drive.usercontent.google.com') return 'Google Drive';
  if (host.endsWith('dropbox.com') || host.endsWith('dropboxusercontent.com')) return 'Dropbox';
  if (host === 'we.tl' || host.endsWith('wetransfer.com')) return 'WeTransfer';
  return host;
}

// A link still being typed at the end of the text is not taken unless `whole` says the text is complete
// (a paste).
export function takeLink(value, whole) {
  const text = String(value ?? '');
  const pattern = whole ? /https?:\/\/[^\s<>"]+/i : /https?:\/\/[^\s<>"]+(?=\s)/i;
  const match = pattern.exec(text);
  if (!match) return null;
  const url = match[0].replace(/[.,;:!?)»]+$/u, '');
  const rest = (text.slice(0, match.index) + text.slice(match.index + match[0].length))
    .replace(/\s{2,}/g, ' ')
    .replace(/^\s+/, '');
  return { url, rest };
}

export function youtubeThumbnail(value) {
  const url = parseTrimmed(value);
  if (!url) return null;
  const host = url.hostname.toLowerCase().replace(/^(www|m|music)\./, '');
  let id = null;
  if (host === YOUTUBE_SHORT) {
    id = url.pathname.replace(/^\//, '');
  } else if (host === YOUTUBE_MAIN) {
    id = url.searchParams.get('v');
    if (!id) {
      const segments = url.pathname.split('/').slice(1);
      if (['shorts', 'live', 'embed'].includes(segments[0])) id = segments[1] ?? null;
    }
  }
  if (!id || !/^[A-Za-z0-9_-]{6,}$/.test(id)) return null;
  return `https://${YOUTUBE_IMAGE_HOST}/vi/${id}/hqdefault.jpg`;
}
