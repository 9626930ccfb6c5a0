// The editor's picture: the place where the clip plays as it will look. For now a plain video of the
// source that plays only the kept passages, framed at the draft's anchor, with the draft's titles over it.
// The live preview (preview/) takes this place and the same props; it also receives `plan`, the preview
// plan the editor got from …/editor/plan ({version, previewPlan, liveBase, proxy, files}, or null).
//
// Props: sourceUrl; draft (the current draft); plan; playhead (source seconds); playing; onTime(sourceSec);
// onEnd(); onStarting(bool) (a play waits for its video to run, or no longer waits); t (texts); cover (what
// stands over the video while it is not the picture to show, or null); sign (what the editor shows over the
// picture while a play waits, or null).
import React, { useEffect, useRef, useState } from 'react';
import { sourceToClip } from './words.js';
import { passageAt } from './cut.js';
import { releaseMedia } from '../app/media.js';
import { createStallWatch, nudgeVideo, ROLLING_SEC } from './preview/playback.js';

const REPORT_EVERY_MS = 100;

export function Preview({ sourceUrl, draft, playhead, playing, onTime, onEnd, onStarting, t, cover = null, sign = null }) {
  const video = useRef(null);
  const [failed, setFailed] = useState(false);
  const segments = Array.isArray(draft && draft.segments) ? draft.segments : [];
  const segmentsRef = useRef(segments);
  segmentsRef.current = segments;
  const callbacks = useRef({ onTime, onEnd, onStarting });
  callbacks.current = { onTime, onEnd, onStarting };

  // The player lets go of its decoder when the editor closes.
  useEffect(() => {
    const v = video.current;
    return () => releaseMedia(v);
  }, []);

  // While paused the picture follows the playhead.
  useEffect(() => {
    const v = video.current;
    if (!v || playing) return;
    if (Math.abs(v.currentTime - playhead) > 0.05) {
      try {
        v.currentTime = playhead;
      } catch {
        // not seekable yet: the next change tries again
      }
    }
  }, [playhead, playing]);

  // While playing, the video jumps over what the cut leaves out and stops at the clip's end.
  useEffect(() => {
    const v = video.current;
    if (!v) return undefined;
    if (!playing) {
      v.pause();
      return undefined;
    }
    const list = segmentsRef.current;
    if (list.length === 0) return undefined;
    // A video that failed plays nothing: the play ends at once, and the failure stays on the picture.
    if (v.error) {
      callbacks.current.onEnd();
      return undefined;
    }
    callbacks.current.onStarting?.(true);
    const at = passageAt(list, v.currentTime);
    if (!at.inside) {
      const next = at.index >= 0 ? list[at.index] : list[0];
      v.currentTime = next.start;
    }
    // The play waits for the first picture, then for the seek to the passage: a video given a seek and a play
    // together just after its load can stay paused for good, its engine waiting for a preroll that already
    // came. A video that fails meanwhile (or while playing) ends the play. The play waits until the video has
    // run a few frames from where it started.
    let waitingFor = null;
    let from = null;
    const begin = () => {
      waitingFor = v.readyState < 2 /* HAVE_CURRENT_DATA */ ? 'loadeddata' : v.seeking ? 'seeked' : null;
      if (waitingFor) {
        v.addEventListener(waitingFor, begin, { once: true });
        return;
      }
      from = v.currentTime;
      const played = v.play();
      if (played && typeof played.catch === 'function') played.catch(() => callbacks.current.onEnd());
    };
    const failed = () => callbacks.current.onEnd();
    v.addEventListener('error', failed);
    begin();
    // A video told to play whose time stands (its engine stuck, or its seek never ending, on a loaded machine)
    // is brought on; one that stopped plays again once that seek has ended.
    const stall = createStallWatch();
    let frame = 0;
    let reported = 0;
    const step = () => {
      if (waitingFor !== 'loadeddata' && stall.check(v, performance.now())) {
        nudgeVideo(v);
        if (v.paused && !waitingFor) begin();
      }
      const now = v.currentTime;
      if (from !== null && !v.paused && !v.seeking && now - from >= ROLLING_SEC) {
        from = null;
        callbacks.current.onStarting?.(false);
      }
      const cut = segmentsRef.current;
      const here = passageAt(cut, now);
      if (here.inside && now >= cut[here.index].end - 0.02) {
        const next = cut[here.index + 1];
        if (next) {
          v.currentTime = next.start;
          // A play that waits counts its run from the next passage.
          if (from !== null) from = next.start;
        } else {
          v.pause();
          callbacks.current.onTime(cut[here.index].end);
          callbacks.current.onEnd();
          return;
        }
      } else if (!here.inside) {
        if (here.index >= 0) {
          v.currentTime = cut[here.index].start;
          if (from !== null) from = cut[here.index].start;
        } else {
          v.pause();
          callbacks.current.onEnd();
          return;
        }
      }
      const stamp = performance.now();
      if (stamp - reported >= REPORT_EVERY_MS) {
        reported = stamp;
        callbacks.current.onTime(v.currentTime);
      }
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => {
      cancelAnimationFrame(frame);
      if (waitingFor) v.removeEventListener(waitingFor, begin);
      v.removeEventListener('error', failed);
      v.pause();
    };
  }, [playing]);

  const anchor = draft && draft.anchor;
  const objectPosition = anchor ? `${Math.round(anchor.x * 100)}% ${Math.round(anchor.y * 100)}%` : '50% 50%';
  const place = sourceToClip(playhead, segments);
  const clipTime = place ? place.time : -1;
  const titles = (Array.isArray(draft && draft.titles) ? draft.titles : []).filter((x) => clipTime >= x.start && clipTime < x.end);

  return (
    <div className="ed-preview" data-preview="">
      <video
        ref={video}
        className="ed-video"
        src={sourceUrl}
        preload="auto"
        playsInline
        muted={false}
        style={{ objectPosition }}
        onError={() => setFailed(true)}
        onLoadedData={() => setFailed(false)}
      />
      {cover ??
        titles.map((x, i) => (
          <p key={`${i}-${x.start}`} className={`ed-title-over is-${x.position || 'center'}`}>
            {x.text}
          </p>
        ))}
      {failed ? <p className="ed-preview-failed">{t('editor:clipEditor.loadFailed')}</p> : null}
      {sign}
    </div>
  );
}
