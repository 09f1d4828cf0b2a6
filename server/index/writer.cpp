#include "index/writer.h"

#include <ctime>

namespace tamsel::player {
namespace {

// The last part of a path.
std::string file_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder a file is in ("/" for a file at the root).
std::string parent_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file name without directory and extension: the title of an untagged
// track.
std::string file_stem(const std::string& path) {
  std::string name = file_name(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace

index_writer::index_writer(sqlite_db& db) : db_(db) {}

sqlite_stmt& index_writer::stmt(std::unique_ptr<sqlite_stmt>& slot, const char* sql) {
  if (slot == nullptr) slot = std::make_unique<sqlite_stmt>(db_, sql);
  slot->reset();
  return *slot;
}

std::unordered_map<std::string, known_file> index_writer::known_files() {
  std::unordered_map<std::string, known_file> known;
  sqlite_stmt tracks(db_, "SELECT path, id, size, mtime_ns, cover_file FROM tracks");
  while (tracks.step()) {
    known_file& file = known[tracks.text_at(0)];
    file.track_id = tracks.int_at(1);
    file.size = tracks.int_at(2);
    file.mtime_ns = tracks.int_at(3);
    if (!tracks.null_at(4)) file.cover_file = tracks.text_at(4);
  }
  sqlite_stmt unreadable(db_, "SELECT path, size, mtime_ns FROM unreadable");
  while (unreadable.step()) {
    known_file& file = known[unreadable.text_at(0)];
    file.size = unreadable.int_at(1);
    file.mtime_ns = unreadable.int_at(2);
  }
  return known;
}

int64_t index_writer::album_for(const std::string& artist, const std::string& title,
                                const std::string& folder, int64_t now) {
  auto key = std::make_tuple(artist, title, folder);
  if (auto it = album_ids_.find(key); it != album_ids_.end()) return it->second;
  sqlite_stmt& find =
      stmt(find_album_, "SELECT id FROM albums WHERE artist = ?1 AND title = ?2 AND folder = ?3");
  find.bind(1, artist).bind(2, title).bind(3, folder);
  int64_t id;
  if (find.step()) {
    id = find.int_at(0);
    find.reset();
  } else {
    find.reset();
    const std::string folder_name = file_name(folder);
    sqlite_stmt& insert =
        stmt(insert_album_,
             "INSERT INTO albums(artist, title, folder, folder_name, added, artist_key, title_key)"
             " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, artist)
        .bind(2, title)
        .bind(3, folder)
        .bind(4, folder_name)
        .bind(5, now)
        .bind_blob(6, collator_.key(artist))
        .bind_blob(7, collator_.key(album_sort_name(title, folder_name)));
    insert.step();
    id = db_.last_insert_id();
  }
  album_ids_.emplace(std::move(key), id);
  return id;
}

void index_writer::refresh_album(int64_t album_id) {
  sqlite_stmt& count = stmt(count_album_, "SELECT count(*) FROM tracks WHERE album_id = ?1");
  count.bind(1, album_id);
  const bool empty = !count.step() || count.int_at(0) == 0;
  count.reset();
  if (empty) {
    sqlite_stmt& drop = stmt(drop_album_, "DELETE FROM albums WHERE id = ?1");
    drop.bind(1, album_id);
    drop.step();
    // Forget it, so a later track of the same album makes it anew.
    for (auto it = album_ids_.begin(); it != album_ids_.end(); ++it) {
      if (it->second == album_id) {
        album_ids_.erase(it);
        break;
      }
    }
    return;
  }
  sqlite_stmt& update = stmt(update_album_, R"sql(
    UPDATE albums SET
      track_count = (SELECT count(*) FROM tracks WHERE album_id = ?1),
      duration = (SELECT total(duration) FROM tracks WHERE album_id = ?1),
      year = (SELECT max(year) FROM tracks WHERE album_id = ?1),
      has_cover = EXISTS (SELECT 1 FROM tracks WHERE album_id = ?1
                          AND (has_picture OR cover_file IS NOT NULL))
    WHERE id = ?1)sql");
  update.bind(1, album_id);
  update.step();
}

void index_writer::apply(const std::vector<file_change>& changes) {
  if (changes.empty()) return;
  try {
    apply_in_transaction(changes);
  } catch (...) {
    // Rolled back: the albums made in it are gone again.
    album_ids_.clear();
    touched_albums_.clear();
    throw;
  }
}

void index_writer::apply_in_transaction(const std::vector<file_change>& changes) {
  sqlite_transaction transaction(db_);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  sqlite_stmt& old_album = stmt(old_album_, "SELECT album_id FROM tracks WHERE id = ?1");
  sqlite_stmt& insert = stmt(insert_track_, R"sql(
    INSERT INTO tracks(path, size, mtime_ns, title, artist, album, album_artist, group_artist,
      track, disc, year, genre, duration, format, album_id, has_picture, cover_file, added,
      title_key, artist_key, album_key)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18,
      ?19, ?20, ?21))sql");
  sqlite_stmt& update = stmt(update_track_, R"sql(
    UPDATE tracks SET size = ?2, mtime_ns = ?3, title = ?4, artist = ?5, album = ?6,
      album_artist = ?7, group_artist = ?8, track = ?9, disc = ?10, year = ?11, genre = ?12,
      duration = ?13, format = ?14, album_id = ?15, has_picture = ?16, cover_file = ?17,
      title_key = ?19, artist_key = ?20, album_key = ?21
    WHERE id = ?18)sql");
  sqlite_stmt& update_cover =
      stmt(update_cover_, "UPDATE tracks SET cover_file = ?2 WHERE id = ?1");
  sqlite_stmt& drop_track =
      stmt(drop_track_, "DELETE FROM tracks WHERE path = ?1 RETURNING album_id");
  sqlite_stmt& forget_unreadable =
      stmt(forget_unreadable_, "DELETE FROM unreadable WHERE path = ?1");
  sqlite_stmt& add_unreadable =
      stmt(add_unreadable_,
           "INSERT OR REPLACE INTO unreadable(path, size, mtime_ns) VALUES (?1, ?2, ?3)");

  auto note_album_of = [&](int64_t track_id) {
    old_album.reset();
    old_album.bind(1, track_id);
    if (old_album.step()) touched_albums_.insert(old_album.int_at(0));
    old_album.reset();
  };
  for (const file_change& change : changes) {
    if (change.what == file_change::cover_only) {
      note_album_of(change.track_id);
      update_cover.reset();
      update_cover.bind(1, change.track_id);
      if (change.cover_file) {
        update_cover.bind(2, *change.cover_file);
      } else {
        update_cover.bind_null(2);
      }
      update_cover.step();
      continue;
    }
    if (change.what == file_change::unreadable) {
      drop_track.reset();
      drop_track.bind(1, change.path);
      while (drop_track.step()) touched_albums_.insert(drop_track.int_at(0));
      add_unreadable.reset();
      add_unreadable.bind(1, change.path).bind(2, change.size).bind(3, change.mtime_ns);
      add_unreadable.step();
      continue;
    }
    const audio_tags& tags = change.tags;
    const std::string title = tags.title.empty() ? file_stem(change.path) : tags.title;
    const std::string& group_artist = tags.album_artist.empty() ? tags.artist : tags.album_artist;
    // Files without an album tag make an album of their folder, so two
    // folders of loose files are two albums, not one.
    const int64_t album_id = album_for(group_artist, tags.album,
                                       tags.album.empty() ? parent_folder(change.path) : "", now);
    touched_albums_.insert(album_id);
    if (change.track_id != 0) note_album_of(change.track_id);
    forget_unreadable.reset();
    forget_unreadable.bind(1, change.path);
    forget_unreadable.step();

    sqlite_stmt& stmt = change.track_id != 0 ? update : insert;
    stmt.reset();
    stmt.bind(1, change.path)
        .bind(2, change.size)
        .bind(3, change.mtime_ns)
        .bind(4, title)
        .bind(5, tags.artist)
        .bind(6, tags.album)
        .bind(7, tags.album_artist)
        .bind(8, group_artist)
        .bind(9, tags.track)
        .bind(10, tags.disc)
        .bind(11, tags.year)
        .bind(12, tags.genre)
        .bind(13, tags.duration)
        .bind(14, std::string_view(format_name(tags.format)))
        .bind(15, album_id)
        .bind(16, static_cast<int64_t>(tags.has_picture ? 1 : 0));
    if (change.cover_file) {
      stmt.bind(17, *change.cover_file);
    } else {
      stmt.bind_null(17);
    }
    if (change.track_id != 0) {
      stmt.bind(18, change.track_id);
    } else {
      stmt.bind(18, now);
    }
    stmt.bind_blob(19, collator_.key(title))
        .bind_blob(20, collator_.key(group_artist))
        .bind_blob(21, collator_.key(tags.album));
    stmt.step();
  }
  for (int64_t album_id : touched_albums_) refresh_album(album_id);
  touched_albums_.clear();
  transaction.commit();
}

void index_writer::remove(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  sqlite_transaction transaction(db_);
  sqlite_stmt& drop_track =
      stmt(drop_track_, "DELETE FROM tracks WHERE path = ?1 RETURNING album_id");
  sqlite_stmt& drop_unreadable = stmt(drop_unreadable_, "DELETE FROM unreadable WHERE path = ?1");
  for (const std::string& path : paths) {
    drop_track.reset();
    drop_track.bind(1, path);
    while (drop_track.step()) touched_albums_.insert(drop_track.int_at(0));
    drop_unreadable.reset();
    drop_unreadable.bind(1, path);
    drop_unreadable.step();
  }
  for (int64_t album_id : touched_albums_) refresh_album(album_id);
  touched_albums_.clear();
  transaction.commit();
}

int64_t index_writer::unreadable_count() {
  sqlite_stmt count(db_, "SELECT count(*) FROM unreadable");
  return count.step() ? count.int_at(0) : 0;
}

}  // namespace tamsel::player
