// The editor's live preview: the clip as it will look, played from the preview plan without a render (the
// proxy video framed by the compositor, the mixed sound, the subtitles drawn by JASSUB). With a live base
// the plan is rebuilt from each accepted draft; without a plan the plain preview (Preview.jsx) stands in.
//
// Props: those of Preview.jsx (sourceUrl, draft, playhead, playing, onTime, onEnd, onStarting, t, sign) and
// plan (the editor's {version, previewPlan, liveBase, proxy, files}, or null), sounds (the account's sounds,
// for the sound effects), clipId (the clip's key, for the player's diagnostics), picture (the clip as it was
// made: {kind: "image" or "video", url}, or null) and waiting (the plan is still on its way). onStarting(bool)
// says that a play waits for its picture to move (the stage's first picture, then its video running), or
// no longer waits.
import React, { useEffect, useRef, useState } from 'react';
import { Preview } from './Preview.jsx';
import { LivePlayer } from './live-player.js';
import { releaseMedia } from '../app/media.js';
import { carriesTitles, isLiveBase, keptPassages, outputTimeOf, shownPlan, sourceTimeOf } from './live-plan.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// A plan the player can play: a preview plan and a proxy video address.
export const playablePlan = (plan) =>
  isObject(plan) && isObject(plan.previewPlan) && isObject(plan.proxy) && typeof plan.proxy.url === 'string' && plan.proxy.url !== '';

// The clip's own picture, framed and captioned as it was made, over the stage. A video lets go of its
// decoder when the picture goes.
function ClipPicture({ picture }) {
  const video = useRef(null);
  useEffect(() => {
    const v = video.current;
    return () => releaseMedia(v);
  }, []);
  if (!isObject(picture) || typeof picture.url !== 'string' || !picture.url) return null;
  if (picture.kind === 'video') {
    return <video ref={video} className="ed-first-picture" src={picture.url} muted playsInline preload="auto" />;
  }
  return <img className="ed-first-picture" src={picture.url} alt="" draggable="false" />;
}

export function LivePreview(props) {
  if (!playablePlan(props.plan)) {
    // The source is neither framed nor captioned: while the plan may still come (the clip's preview is
    // being made, seconds on a busy machine), the clip as it was made stands in for it.
    const cover = props.waiting && !props.playing ? <ClipPicture picture={props.picture} /> : null;
    return <Preview {...props} cover={cover} />;
  }
  return <LiveStage {...props} />;
}

function LiveStage({ plan, draft, sounds, clipId, playhead, playing, onTime, onEnd, onStarting, t, picture, sign = null }) {
  const host = useRef(null);
  const player = useRef(null);
  const [shown, setShown] = useState(null);
  const [failed, setFailed] = useState(false);
  // Until the player has drawn its first picture, the clip's own picture holds the stage.
  const [drawn, setDrawn] = useState(false);
  const shownRef = useRef(null);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const playingRef = useRef(playing);
  playingRef.current = playing;
  const callbacks = useRef({ onTime, onEnd, onStarting });
  callbacks.current = { onTime, onEnd, onStarting };
  const live = isLiveBase(plan.liveBase);

  // Output time and the editor's playhead are joined through the cut the plan follows: the rebuilt plan's
  // own cut, else the draft's (a plan made by the pipeline plays the cut it was made for).
  const mapping = live && shown ? shown : { cut: keptPassages(draft && draft.segments) };
  const mappingRef = useRef(mapping);
  mappingRef.current = mapping;

  useEffect(() => {
    const p = new LivePlayer({
      host: host.current,
      clipKey: clipId,
      onTime: (out) => callbacks.current.onTime(sourceTimeOf(mappingRef.current, out)),
      onEnd: () => callbacks.current.onEnd(),
      onFailed: setFailed,
      onDrawn: () => setDrawn(true),
      onStarting: (on) => callbacks.current.onStarting?.(on),
    });
    player.current = p;
    return () => {
      player.current = null;
      p.destroy();
    };
  }, [clipId]);

  // The editor hands a new plan after each accepted save: the plan is rebuilt then, from that draft.
  useEffect(() => {
    const next = shownPlan({ plan, draft: draftRef.current, sounds, previous: shownRef.current });
    shownRef.current = next;
    setShown(next);
    if (next && player.current) {
      mappingRef.current = next.live ? next : { cut: keptPassages(draftRef.current && draftRef.current.segments) };
      player.current.setPlan(next.plan);
      if (!playingRef.current) player.current.show(outputTimeOf(mappingRef.current, playhead));
    }
    // The playhead is read as it stands when the plan changes; following it is the next effect's work.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [plan, sounds]);

  useEffect(() => {
    const p = player.current;
    if (!p || !shownRef.current) return;
    if (playing) p.play(outputTimeOf(mappingRef.current, playhead));
    else p.pause();
    // Only a change of `playing` starts or stops; the playhead then follows the player.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [playing, shown !== null]);

  // While paused the picture follows the playhead.
  useEffect(() => {
    if (playingRef.current || !player.current || !shownRef.current) return;
    player.current.show(outputTimeOf(mappingRef.current, playhead));
  }, [playhead]);

  // Titles the plan does not carry are drawn over the picture.
  const out = outputTimeOf(mapping, playhead);
  const drawTitles = shown !== null && !shown.live && !carriesTitles(shown.plan, draft);
  const titles = drawTitles ? (Array.isArray(draft && draft.titles) ? draft.titles : []).filter((x) => out >= x.start && out < x.end) : [];

  return (
    <div className="ed-preview live-preview" data-preview="" data-live={shown && shown.live ? '1' : '0'}>
      <div ref={host} className="live-stage" />
      {drawn || failed ? null : <ClipPicture picture={picture} />}
      {titles.map((x, i) => (
        <p key={`${i}-${x.start}`} className={`ed-title-over is-${x.position || 'center'}`}>
          {x.text}
        </p>
      ))}
      {failed ? <p className="ed-preview-failed">{t('editor:clipEditor.loadFailed')}</p> : null}
      {sign}
    </div>
  );
}
