// The desktop's media controls and the keyboard's media keys: the web view
// turns navigator.mediaSession into an MPRIS player on the session bus once
// media plays, so what is set here is what the desktop shows and the actions
// it sends come back through these handlers.

import { coverUrl, trackArtist, trackTitle } from "./dom.js";

const SEEK_STEP_SECONDS = 10;

export function connectMediaSession(player) {
  const session = navigator.mediaSession;
  if (!session) return;

  const handlers = {
    play: () => player.play(),
    pause: () => player.pause(),
    previoustrack: () => player.previous(),
    nexttrack: () => player.next(),
    seekto: (details) => {
      if (Number.isFinite(details.seekTime)) player.seek(details.seekTime);
    },
    seekbackward: (details) => player.seekBy(-(details.seekOffset || SEEK_STEP_SECONDS)),
    seekforward: (details) => player.seekBy(details.seekOffset || SEEK_STEP_SECONDS),
    stop: () => player.pause(),
  };
  for (const [action, handler] of Object.entries(handlers)) {
    try {
      session.setActionHandler(action, handler);
    } catch {
      // An action this web view does not know: the others still work.
    }
  }

  player.addEventListener("track", () => {
    const track = player.track;
    if (!track) {
      session.metadata = null;
      return;
    }
    const artwork = [];
    if (track.album_id !== undefined && track.album_id !== null && track.has_cover !== false) {
      artwork.push({ src: new URL(coverUrl(track.album_id), location.href).href });
    }
    session.metadata = new MediaMetadata({
      title: trackTitle(track),
      artist: trackArtist(track),
      album: track.album || "",
      artwork,
    });
  });

  player.addEventListener("state", () => {
    session.playbackState = player.track ? (player.audio.paused ? "paused" : "playing") : "none";
    updatePosition();
  });

  // Position state after every jump (a seek, a new duration, play or pause);
  // between jumps the desktop extrapolates from the playback rate.
  function updatePosition() {
    if (typeof session.setPositionState !== "function") return;
    const duration = player.duration;
    try {
      if (!player.track || !(duration > 0)) {
        session.setPositionState();
        return;
      }
      session.setPositionState({
        duration,
        playbackRate: player.audio.playbackRate || 1,
        position: Math.min(Math.max(0, player.currentTime), duration),
      });
    } catch {
      // A duration the web view refuses; the desktop then shows no position.
    }
  }
  for (const type of ["durationchange", "loadedmetadata", "seeked", "ratechange"]) {
    player.audio.addEventListener(type, updatePosition);
  }
}
