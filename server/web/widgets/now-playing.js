// The now-playing bar: the current track's cover, title and artist; shuffle,
// previous, play/pause, next and repeat; the seek bar with its times; volume
// and the queue's toggle.
//
// The seek bar's fill, the slider and the time beside it move once a second
// while the song plays and the page is shown, and at each jump (a seek, a new
// song, play or pause). The fill is a layer of its own whose transform alone
// changes, so a step is a composite, not a repaint of the bar; it is not a
// running animation, since WebKit composites every frame of one, and with
// software rendering that took a quarter of a core the whole time a song played.

import { coverUrl, formatTime, trackArtist, trackTitle } from "../dom.js";
import { REPEAT_MODES } from "../playback/player.js";

const TICK_MS = 1000;

const $ = (id) => document.getElementById(id);

export function connectNowPlaying(ctx) {
  const { player } = ctx;
  const play = $("play");
  const seek = $("seek");
  const progress = $("seek-progress");
  let tick = 0;
  const current = $("time-current");
  const total = $("time-total");
  const volume = $("volume");
  const mute = $("mute");
  const shuffle = $("shuffle");
  const repeat = $("repeat");
  const coverButton = $("np-cover");
  const coverImage = $("np-cover-img");
  let dragging = false;

  play.addEventListener("click", () => player.toggle());
  $("previous").addEventListener("click", () => player.previous());
  $("next").addEventListener("click", () => player.next());
  shuffle.addEventListener("click", () => player.queue.setShuffle(!player.queue.shuffle));
  repeat.addEventListener("click", () => {
    const modes = REPEAT_MODES;
    player.queue.setRepeat(modes[(modes.indexOf(player.queue.repeat) + 1) % modes.length]);
  });
  mute.addEventListener("click", () => player.toggleMute());
  volume.addEventListener("input", () => player.setVolume(Number(volume.value)));
  coverButton.addEventListener("click", () => {
    if (player.track) ctx.navigate(`#/albums/${encodeURIComponent(player.track.album_id)}`);
  });

  // While the thumb is held the bar follows the hand, not the audio; the seek
  // happens as it moves, so the sound follows too.
  seek.addEventListener("input", () => {
    dragging = true;
    current.textContent = formatTime(Number(seek.value));
    player.seek(Number(seek.value));
  });
  seek.addEventListener("change", () => {
    dragging = false;
  });

  function showTrack() {
    const track = player.track;
    $("np-title").textContent = track ? trackTitle(track) : "Nothing playing";
    $("np-title").title = track ? trackTitle(track) : "";
    $("np-artist").textContent = track ? trackArtist(track) : "";
    $("np-artist").title = track ? trackArtist(track) : "";
    coverButton.disabled = !track;
    coverButton.setAttribute("aria-label", track && track.album ? `Show album ${track.album}` : "Show album");
    coverImage.hidden = true;
    coverImage.removeAttribute("src");
    if (track && track.has_cover !== false) coverImage.src = coverUrl(track.album_id);
    document.title = track ? `${trackTitle(track)} · ${trackArtist(track)}` : "Tamsel Music Player";
    showTime();
  }
  coverImage.addEventListener("load", () => {
    coverImage.hidden = false;
  });
  coverImage.addEventListener("error", () => {
    coverImage.hidden = true;
  });

  function showState() {
    const playing = player.playing;
    play.setAttribute("aria-label", playing ? "Pause" : "Play");
    play.title = playing ? "Pause (Space)" : "Play (Space)";
    play.querySelector("use").setAttribute("href", playing ? "#icon-pause" : "#icon-play");
    document.body.classList.toggle("is-playing", playing);
  }

  // The position's text, the slider's value (for the keyboard and screen
  // readers) and the fill: at each jump, then once a second while playing.
  function showPosition() {
    const duration = player.duration;
    const position = player.track ? player.currentTime : 0;
    if (!dragging) {
      seek.value = String(position);
      current.textContent = formatTime(position);
    }
    seek.setAttribute("aria-valuetext", `${formatTime(position)} of ${formatTime(duration)}`);
    const fraction = duration > 0 ? Math.min(1, position / duration) : 0;
    progress.style.transform = `scaleX(${fraction})`;
  }

  function showTime() {
    const duration = player.duration;
    seek.disabled = !player.track || !(duration > 0);
    seek.max = String(duration || 0);
    total.textContent = formatTime(duration);
    showPosition();
    clearInterval(tick);
    tick = player.playing && !document.hidden ? setInterval(showPosition, TICK_MS) : 0;
  }
  document.addEventListener("visibilitychange", showTime);

  function showVolume() {
    const level = player.muted ? 0 : player.volume;
    volume.value = String(level);
    volume.style.setProperty("--fill", `${Math.round(level * 100)}%`);
    volume.setAttribute("aria-valuetext", `${Math.round(level * 100)}%`);
    mute.setAttribute("aria-label", player.muted ? "Unmute" : "Mute");
    mute.title = player.muted ? "Unmute" : "Mute";
    mute.querySelector("use").setAttribute("href", level === 0 ? "#icon-muted" : "#icon-volume");
  }

  function showModes() {
    const q = player.queue;
    shuffle.setAttribute("aria-pressed", String(q.shuffle));
    const names = { off: "off", all: "all", one: "one song" };
    repeat.setAttribute("aria-label", `Repeat: ${names[q.repeat]}`);
    repeat.title = `Repeat: ${names[q.repeat]}`;
    repeat.dataset.mode = q.repeat;
    repeat.setAttribute("aria-pressed", String(q.repeat !== "off"));
  }

  player.addEventListener("track", showTrack);
  player.addEventListener("state", showState);
  player.addEventListener("state", showTime);
  player.addEventListener("time", showTime);
  player.addEventListener("volume", showVolume);
  player.queue.addEventListener("change", showModes);
  showTrack();
  showState();
  showVolume();
  showModes();
}
