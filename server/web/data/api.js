// The backend's HTTP API. Every call returns parsed JSON or throws an
// ApiError carrying the server's {"error": "..."} text.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

async function request(path, options = {}) {
  const response = await fetch(path, { headers: { Accept: "application/json" }, ...options });
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (!response.ok) {
    const message = body && typeof body.error === "string" ? body.error : response.statusText;
    throw new ApiError(response.status, message || `HTTP ${response.status}`);
  }
  return body;
}

// Filters whose empty value means something: artist "" is the songs without
// an artist, genre "" those without a genre. They are left out only when
// not given (undefined or null); other parameters also when empty.
const KEPT_WHEN_EMPTY = new Set(["artist", "genre"]);

export function query(parameters) {
  const search = new URLSearchParams();
  for (const [name, value] of Object.entries(parameters)) {
    if (value === undefined || value === null) continue;
    if (value === "" && !KEPT_WHEN_EMPTY.has(name)) continue;
    search.set(name, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : "";
}

const id = (value) => encodeURIComponent(String(value));

// {music_dir, music_dir_exists, scanning, files_seen, files_done, tracks,
//  albums, artists, skipped, revision}; revision goes up whenever the index
// changes.
export const library = () => request("/api/library");
export const rescan = () => request("/api/rescan", { method: "POST" });

// {total, tracks: [...]}
// sort: artist (the default), album, title, year, duration, added; "-" reverses.
// artist: one artist's songs; album_id: one album's; genre: one genre's
// (exactly as genres() names it); year: one year's.
export const tracks = ({ offset = 0, limit = 100, q, sort, artist, genre, year, signal } = {}) =>
  request(`/api/tracks${query({ offset, limit, q, sort, artist, genre, year })}`, { signal });

// {total, ids: [...]}: every id of the list tracks() pages through, in its
// order, in one request.
export const trackIds = ({ q, sort, artist, album_id, genre, year, signal } = {}) =>
  request(`/api/tracks/ids${query({ q, sort, artist, album_id, genre, year })}`, { signal });

// The tracks of `ids` the library still has (those gone are left out), at
// most MAX_IDS_PER_REQUEST a request, so a longer list takes several.
export const MAX_IDS_PER_REQUEST = 500;
export async function tracksByIds(ids) {
  const requests = [];
  for (let i = 0; i < ids.length; i += MAX_IDS_PER_REQUEST) {
    const list = ids.slice(i, i + MAX_IDS_PER_REQUEST).map((value) => String(value)).join(",");
    requests.push(request(`/api/tracks?ids=${list}`));
  }
  const replies = await Promise.all(requests);
  return replies.flatMap((reply) => (reply && Array.isArray(reply.tracks) ? reply.tracks : []));
}

// {total, albums: [...]}
// sort: artist (the default), title, year, added; "-" reverses.
// artist, genre, year: as for tracks (an album is in each genre of its tracks).
export const albums = ({ offset = 0, limit = 100, q, sort, artist, genre, year, signal } = {}) =>
  request(`/api/albums${query({ offset, limit, q, sort, artist, genre, year })}`, { signal });
// One album with its tracks in disc and track order.
export const album = (albumId) => request(`/api/albums/${id(albumId)}`);

// {total, artists: [{name, album_count, track_count}]}
export const artists = ({ offset = 0, limit = 100, q, signal } = {}) =>
  request(`/api/artists${query({ offset, limit, q })}`, { signal });

// {total, genres: [{name, album_count, track_count}]}, sorted by name; the
// name "" is the songs without a genre. q: those whose words start with the
// words typed.
export const genres = ({ offset = 0, limit = 100, q, signal } = {}) =>
  request(`/api/genres${query({ offset, limit, q })}`, { signal });

// {years: [{year, album_count, track_count}]}, oldest first, not paged; the
// year 0 is the songs without a year tag (and year=0 asks for those). q: the
// years it names ("1994", "199" or "1990s": the 1990s).
export const years = ({ q, signal } = {}) => request(`/api/years${query({ q })}`, { signal });

// One track, or null when the library has no track of that id (any more).
export async function track(trackId) {
  try {
    return await request(`/api/tracks/${id(trackId)}`);
  } catch (error) {
    if (error instanceof ApiError && error.status === 404) return null;
    throw error;
  }
}

// The music folders as a tree: {path, parent, folders: [{name, path,
// track_count, available}], tracks: [track, with its file's name as file]};
// without a path, the music folders themselves.
export const folders = (path) => request(`/api/folders${query({ path })}`);
// {total, ids}: the playable songs under `path`, at any depth, in the tree's order.
export const folderTrackIds = (path) => request(`/api/folders/tracks/ids${query({ path })}`);

export const audioUrl = (trackId) => `/api/tracks/${id(trackId)}/audio`;

// The settings a user may change: {file, settings: {MUSIC_DIRS, REPLAYGAIN,
// REPLAYGAIN_PREAMP, AUDIO_OUTPUT}, restart_needed}, each setting {value,
// default, user}.
export const settings = () => request("/api/settings");
// Changes some settings ({REPLAYGAIN: "track"}; null: back to the default);
// answers as settings() does, or throws the server's reason.
export const saveSettings = (changes) =>
  request("/api/settings", {
    method: "PUT",
    headers: { Accept: "application/json", "Content-Type": "application/json" },
    body: JSON.stringify(changes),
  });
// The sub-folders of `path` (none: the places that may be browsed):
// {path, parent, folders: [{name, path}], truncated}.
export const browse = ({ path, hidden = false } = {}) =>
  request(`/api/browse${query({ path, hidden: hidden ? 1 : undefined })}`);

// A track's lyrics, {synced, source, lines: [{time, text}]} (time in seconds,
// null for plain lyrics), or null when it has none.
export async function lyrics(trackId, { signal } = {}) {
  try {
    return await request(`/api/tracks/${id(trackId)}/lyrics`, { signal });
  } catch (error) {
    if (error instanceof ApiError && error.status === 404) return null;
    throw error;
  }
}

// ---- The user's own data: history, favourites, playlists ----------------

const json = (method, body) => ({
  method,
  headers: { Accept: "application/json", "Content-Type": "application/json" },
  body: body === undefined ? undefined : JSON.stringify(body),
});

// {total, tracks: [...]}, each track with plays, skips, last_played,
// first_added and favourite. view: "added", "played", "most-played",
// "favourites".
export const history = (view, { offset = 0, limit = 100, signal } = {}) =>
  request(`/api/history/${id(view)}${query({ offset, limit })}`, { signal });

// {ids: [...]}: every favourite song's id.
export const favouriteTrackIds = () => request("/api/favourites/tracks");
export const setTrackFavourite = (trackId, on) =>
  request(`/api/favourites/tracks/${id(trackId)}`, json(on ? "PUT" : "DELETE"));
export const albumFavourite = (albumId) => request(`/api/favourites/albums/${id(albumId)}`);
export const setAlbumFavourite = (albumId, on) =>
  request(`/api/favourites/albums/${id(albumId)}`, json(on ? "PUT" : "DELETE"));

// {playlists: [{id, name, smart, entries, rule, created, modified}]}
export const playlists = () => request("/api/playlists");
export const playlist = (playlistId) => request(`/api/playlists/${id(playlistId)}`);
export const createPlaylist = (name, rule) => request("/api/playlists", json("POST", { name, rule }));
export const updatePlaylist = (playlistId, changes) =>
  request(`/api/playlists/${id(playlistId)}`, json("POST", changes));
export const deletePlaylist = (playlistId) => request(`/api/playlists/${id(playlistId)}`, json("DELETE"));
export const restorePlaylist = (playlistId) =>
  request(`/api/playlists/${id(playlistId)}/restore`, json("POST"));
// {total, missing, tracks: [... each with its entry]}
export const playlistTracks = (playlistId, { offset = 0, limit = 100, signal } = {}) =>
  request(`/api/playlists/${id(playlistId)}/tracks${query({ offset, limit })}`, { signal });
export const playlistTrackIds = (playlistId) => request(`/api/playlists/${id(playlistId)}/tracks/ids`);
// what: {ids: [...]}, {album: id} or {queue: true}; before: an entry.
export const addToPlaylist = (playlistId, what) =>
  request(`/api/playlists/${id(playlistId)}/tracks`, json("POST", what));
export const removeFromPlaylist = (playlistId, entry) =>
  request(`/api/playlists/${id(playlistId)}/tracks/${id(entry)}`, json("DELETE"));
// Moves `entry` before the entry `before` (null: to the end).
export const moveInPlaylist = (playlistId, entry, before) =>
  request(`/api/playlists/${id(playlistId)}/move`, json("POST", { entry, before }));
export const playlistM3uUrl = (playlistId) => `/api/playlists/${id(playlistId)}/m3u`;
export const importPlaylist = (path) => request("/api/playlists/import", json("POST", { path }));
