// The playlists page (every playlist, a new one, a new smart one, one
// imported from an M3U file) and one playlist's page: its songs, Play and
// Shuffle, rename, export, delete (with undo), for a smart playlist its
// rule's form, and for a list of songs reordering and taking songs out
// (pages/user-list.js). A playlist file of the music folders
// ("From file") is read only: it can be saved as a playlist of the user's.

import * as api from "../data/api.js";
import { h, icon, plural } from "../dom.js";
import { editRule } from "../widgets/rule-form.js";
import { askName } from "../widgets/track-actions.js";
import { userListSource, userListView } from "./user-list.js";

export const playlistHref = (id) => `#/playlists/${encodeURIComponent(id)}`;

export function playlistsView(ctx) {
  const cards = h("div", { class: "playlist-cards", role: "list" });
  const message = h("div", { class: "view-message", hidden: true });

  async function create() {
    const name = await askName("Name of the new playlist:", "", "Make");
    if (!name) return;
    try {
      const made = await api.createPlaylist(name);
      ctx.navigate(playlistHref(made.id));
    } catch (error) {
      ctx.notify(`Could not make the playlist: ${error.message}`);
    }
  }

  async function createSmart() {
    const made = await editRule({
      title: "New smart playlist", name: "", okLabel: "Make",
      save: ({ name, rule }) => api.createPlaylist(name, rule),
    });
    if (made) ctx.navigate(playlistHref(made.id));
  }

  async function importFile() {
    const path = await askName("Path of an .m3u or .m3u8 file in your music or home folder:", "", "Import");
    if (!path) return;
    try {
      const reply = await api.importPlaylist(path);
      ctx.notify(reply.unmatched > 0
        ? `Imported ${plural(reply.matched, "song")}; ${plural(reply.unmatched, "entry", "entries")} matched no song of the library.`
        : `Imported ${plural(reply.matched, "song")}.`);
      ctx.navigate(playlistHref(reply.playlist.id));
    } catch (error) {
      ctx.notify(`Could not import the playlist: ${error.message}`);
    }
  }

  async function load() {
    try {
      const { playlists } = await api.playlists();
      cards.replaceChildren(...playlists.map((p) => h("a", { class: "playlist-card", href: playlistHref(p.id), role: "listitem" },
        h("span", { class: "playlist-name" }, p.name),
        h("span", { class: "playlist-facts", title: p.file || null },
          p.file ? `From file · ${p.file}` : p.smart ? "Smart playlist" : plural(p.entries, "song")))));
      message.hidden = playlists.length > 0;
      message.textContent = "No playlists yet. Make one here, or add songs to one from their menu.";
    } catch (error) {
      message.hidden = false;
      message.textContent = `Could not load the playlists: ${error.message}`;
    }
  }
  load();
  return {
    element: h("section", { class: "view-playlists" },
      h("header", { class: "view-header" },
        h("div", { class: "view-heading" }, h("h1", { class: "view-title" }, "Playlists")),
        h("div", { class: "view-actions" },
          h("button", { type: "button", class: "button primary", onclick: create }, icon("playlist"), "New playlist"),
          h("button", { type: "button", class: "button", onclick: createSmart }, "New smart playlist"),
          h("button", { type: "button", class: "button", onclick: importFile }, "Import M3U…"))),
      cards, message),
    libraryChanged: () => {},
    destroy() {},
  };
}

export function playlistView(ctx, playlistId) {
  const holder = h("section", { class: "view-playlist" }, h("div", { class: "view-message" }, "Loading…"));
  let inner = null;
  const back = h("a", { class: "back-link", href: "#/playlists" }, icon("back"), "Playlists");

  async function remove(playlist) {
    try {
      await api.deletePlaylist(playlist.id);
    } catch (error) {
      ctx.notify(`Could not delete the playlist: ${error.message}`);
      return;
    }
    ctx.navigate("#/playlists");
    // Undo: the playlist is kept until the next delete.
    ctx.notify(h("span", {}, `Deleted “${playlist.name}”. `,
      h("button", { type: "button", class: "text-button", onclick: async () => {
        try {
          await api.restorePlaylist(playlist.id);
          ctx.navigate(playlistHref(playlist.id));
        } catch (error) {
          ctx.notify(`Could not bring the playlist back: ${error.message}`);
        }
      } }, "Undo")));
  }

  async function rename(playlist) {
    const name = await askName("New name of the playlist:", playlist.name, "Rename");
    if (!name || name === playlist.name) return;
    try {
      await api.updatePlaylist(playlist.id, { name });
      load();
    } catch (error) {
      ctx.notify(`Could not rename the playlist: ${error.message}`);
    }
  }

  async function changeRule(playlist) {
    const saved = await editRule({
      title: `Rule of “${playlist.name}”`, rule: playlist.rule || {},
      save: ({ rule }) => api.updatePlaylist(playlist.id, { rule }),
    });
    if (saved) load();
  }

  async function saveAsOwn(playlist) {
    try {
      const reply = await api.importPlaylist(playlist.path);
      ctx.navigate(playlistHref(reply.playlist.id));
    } catch (error) {
      ctx.notify(`Could not save the playlist: ${error.message}`);
    }
  }

  async function load() {
    let playlist;
    try {
      playlist = await api.playlist(playlistId);
    } catch (error) {
      holder.replaceChildren(back, h("div", { class: "view-message" },
        error.status === 404 ? "This playlist is gone." : `Could not load the playlist: ${error.message}`));
      return;
    }
    if (inner) inner.destroy();
    inner = userListView(ctx, {
      title: playlist.name,
      eyebrow: playlist.file ? "From file" : playlist.smart ? "Smart playlist" : "Playlist",
      back,
      emptyText: playlist.smart ? "No song matches this playlist's rule now." : "No songs yet: add some from a song's or an album's menu.",
      actions: playlist.file ? [
        h("button", { type: "button", class: "button", title: playlist.file, onclick: () => saveAsOwn(playlist) }, "Save as my playlist"),
      ] : [
        h("button", { type: "button", class: "button", onclick: () => rename(playlist) }, "Rename"),
        playlist.smart ? h("button", { type: "button", class: "button", onclick: () => changeRule(playlist) }, "Edit rule") : null,
        h("a", { class: "button", href: api.playlistM3uUrl(playlist.id), download: `${playlist.name}.m3u8` }, "Export"),
        h("button", { type: "button", class: "button", onclick: () => remove(playlist) }, "Delete"),
      ],
      source: () => userListSource(
        (offset, limit) => api.playlistTracks(playlist.id, { offset, limit }),
        () => api.playlistTrackIds(playlist.id)),
      edit: playlist.smart || playlist.file ? null : {
        remove: (track) => api.removeFromPlaylist(playlist.id, track.entry),
        move: (track, before) => api.moveInPlaylist(playlist.id, track.entry, before ? before.entry : null),
      },
    });
    holder.replaceChildren(inner.element);
  }
  load();
  return {
    element: holder,
    source: () => (inner ? inner.source() : null),
    libraryChanged: () => inner && inner.libraryChanged(),
    destroy() {
      if (inner) inner.destroy();
    },
  };
}
