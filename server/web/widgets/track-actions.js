// What a song's or an album's menu offers: play it, play it next, add it to
// the queue or a playlist, mark it a favourite, go to its album or artist;
// and playing an album. Shared by the
// songs list, an album's page, the album grids and the queue panel.

import * as api from "../data/api.js";
import { ArraySource } from "../data/paged-source.js";
import { albumTitle, plural, trackTitle } from "../dom.js";
import { askText } from "./dialog.js";
import { favourites } from "./favourites.js";
import { openMenu } from "./menu.js";

// Puts `tracks` in the queue, next or (where "end") after what was added
// before, and says so. `what` names them: a song's title or an album's.
export function queueTracks(ctx, tracks, where, what) {
  if (!tracks.length) return;
  const idle = ctx.player.queue.isEmpty;
  if (where === "next") ctx.player.playNext(tracks);
  else ctx.player.addToQueue(tracks);
  const name = tracks.length === 1 ? `“${trackTitle(tracks[0])}”` : `${plural(tracks.length, "song")} of “${what}”`;
  if (idle) ctx.notify(`Added ${name} to the queue. Press Play to start.`);
  else ctx.notify(where === "next" ? `${name} will play next.` : `Added ${name} to the queue.`);
}

// Plays an album from its track `index` on (or shuffled).
export async function playAlbum(ctx, album, { shuffle = false, index = 0 } = {}) {
  try {
    const full = album.tracks ? album : await api.album(album.id);
    if (!full.tracks || full.tracks.length === 0) return;
    ctx.player.start(new ArraySource(full.tracks), shuffle ? -1 : index, albumTitle(full), { shuffle });
  } catch (error) {
    ctx.notify(`Could not play the album: ${error.message}`);
  }
}

export async function queueAlbum(ctx, album, where) {
  try {
    const full = album.tracks ? album : await api.album(album.id);
    queueTracks(ctx, full.tracks || [], where, albumTitle(full));
  } catch (error) {
    ctx.notify(`Could not load the album: ${error.message}`);
  }
}

function goTo(ctx, track, { album = true } = {}) {
  const artist = track.album_artist || track.artist || "";
  return [
    album && track.album_id !== undefined && track.album_id !== null
      ? { label: "Go to album", action: () => ctx.navigate(`#/albums/${encodeURIComponent(track.album_id)}`) }
      : null,
    { label: "Go to artist", action: () => ctx.navigate(`#/artists/${encodeURIComponent(artist)}`) },
  ];
}

// Asks for a playlist's name in the page's own dialog: the text typed by
// the user (sent as JSON), or null when cancelled or left empty.
export function askName(question, current = "", okLabel = "OK") {
  return askText(question, { value: current, okLabel });
}

// A second menu, where the first was: the playlists to add `what` to
// ({ids}, {album} or {queue}), and a new one. `name` names it in notices.
export async function chooseAndAdd(ctx, what, name, at) {
  let lists = [];
  try {
    // A smart playlist picks its own songs, and a playlist file of the music
    // folders is read only: neither takes songs added.
    lists = ((await api.playlists()).playlists || []).filter((p) => !p.smart && !p.file);
  } catch (error) {
    ctx.notify(`Could not load the playlists: ${error.message}`);
    return;
  }
  const add = async (playlist) => {
    try {
      const reply = await api.addToPlaylist(playlist.id, what);
      ctx.notify(`Added ${plural(reply.added, "song")} of ${name} to “${playlist.name}”.`);
    } catch (error) {
      ctx.notify(`Could not add to “${playlist.name}”: ${error.message}`);
    }
  };
  openMenu([
    { label: "New playlist…", action: async () => {
      const title = await askName("Name of the new playlist:", "", "Make");
      if (!title) return;
      try {
        await add(await api.createPlaylist(title));
      } catch (error) {
        ctx.notify(`Could not make the playlist: ${error.message}`);
      }
    } },
    ...lists.map((playlist) => ({ label: playlist.name, action: () => add(playlist) })),
  ], at, { label: "Add to playlist" });
}

// A song's menu; `play` plays from it on in its list; `onAlbumPage` leaves
// out "Go to album"; `extra` items (a playlist's own) come last.
export function openTrackMenu(ctx, track, at, { play, onAlbumPage = false, extra = [] } = {}) {
  const loved = favourites.has(track);
  openMenu([
    play ? { label: "Play", action: play } : null,
    { label: "Play next", action: () => queueTracks(ctx, [track], "next") },
    { label: "Add to queue", action: () => queueTracks(ctx, [track], "end") },
    { label: "Add to playlist…", action: () => chooseAndAdd(ctx, { ids: [track.id] }, `“${trackTitle(track)}”`, at) },
    { label: loved ? "Remove from favourites" : "Add to favourites", action: () => favourites.toggle(ctx, track) },
    ...goTo(ctx, track, { album: !onAlbumPage }),
    ...extra,
  ], at, { label: `Actions for ${trackTitle(track)}` });
}

// An album's menu; `play` plays it, `open` opens its page.
export function openAlbumMenu(ctx, album, at, { play, open } = {}) {
  openMenu([
    play ? { label: "Play", action: play } : null,
    { label: "Play next", action: () => queueAlbum(ctx, album, "next") },
    { label: "Add to queue", action: () => queueAlbum(ctx, album, "end") },
    { label: "Add to playlist…", action: () => chooseAndAdd(ctx, { album: album.id }, `“${albumTitle(album)}”`, at) },
    open ? { label: "Open album", action: open } : null,
  ], at, { label: `Actions for ${albumTitle(album)}` });
}
