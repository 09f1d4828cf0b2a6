// What plays next: the list that was started (a songs list as sorted and
// searched, an album, an artist's songs) as its tracks, a position in it,
// songs added by hand ("Play next", "Add to queue"), shuffle and repeat.
//
// Songs added by hand wait in a block right after the current song, "Play
// next" at its front and "Add to queue" at its end, so they play before the
// list goes on however long it is. Every entry keeps its place in the list it
// came from (none for a song added by hand), so turning shuffle off goes back
// to the list's order from the current song on.
//
// Not thread-safe: the player holds it under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tamsel::player {

enum class repeat_mode { off, all, one };
const char* repeat_name(repeat_mode mode);
std::optional<repeat_mode> repeat_from_name(std::string_view name);

// A track as the queue holds it: by id, and by path so that an index built
// again from nothing (new ids) still finds it.
struct queue_track {
  int64_t id = 0;
  std::string path;
  int64_t album_id = 0;  // for ReplayGain's album mode
};

struct queue_entry {
  uint64_t uid = 0;  // names this entry for as long as it is in the queue
  queue_track track;
  int64_t source_index = -1;  // its place in the list started; -1: added by hand
  bool added() const { return source_index < 0; }
};

// What follows the current entry, decided without moving there yet (the
// engine asks before the current song has ended).
struct queue_step {
  uint64_t uid = 0;
  // Past the end with repeat all: with shuffle on, the queue is shuffled
  // again with this entry first when the step is taken.
  bool wraps = false;
};

class play_queue {
 public:
  play_queue();

  size_t size() const { return entries_.size(); }
  bool empty() const { return !has_current(); }
  bool has_current() const { return position_ >= 0 && static_cast<size_t>(position_) < size(); }
  // The current position, or -1.
  int64_t position() const { return has_current() ? position_ : -1; }
  const queue_entry* current() const { return has_current() ? &entries_[position_] : nullptr; }
  const std::vector<queue_entry>& entries() const { return entries_; }
  const std::string& label() const { return label_; }
  bool shuffle() const { return shuffle_; }
  repeat_mode repeat() const { return repeat_; }
  // The position of entry `uid`, or -1.
  int64_t find(uint64_t uid) const;

  // Plays `list` from its item `start`; with shuffle on (`shuffle`, when
  // given, sets it first), that item first and the rest in random order (-1:
  // all in random order). Songs added by hand and still to come stay, right
  // after the new current song.
  void replace(const std::vector<queue_track>& list, int64_t start, std::string label,
               std::optional<bool> shuffle = std::nullopt);
  // The queue as it was saved: in the order given (already shuffled if it
  // was), at `position`.
  void restore(std::vector<queue_entry> entries, int64_t position, std::string label, bool shuffle,
               repeat_mode repeat);

  // Songs to play right after the current one, in the order given. With
  // nothing queued they become the queue.
  void play_next(const std::vector<queue_track>& tracks);
  // Songs to play after the current one and those added by hand before them.
  void append(const std::vector<queue_track>& tracks);
  // Takes the entry at `position` out; true when it was the current one (then
  // the one after it is current, or the one before when it was the last).
  bool remove(int64_t position);
  // Moves an entry; the current one stays current wherever it goes.
  bool move(int64_t from, int64_t to);
  // Forgets every entry, or every entry but the current one.
  void clear(bool keep_current);

  void set_shuffle(bool on);
  void set_repeat(repeat_mode mode);

  // The step after the current entry: `automatic` when the current song ends
  // by itself (repeat one gives the same entry then). Nothing at the end of
  // the queue without repeat.
  std::optional<queue_step> following(bool automatic) {
    return following_after(position(), automatic);
  }
  // The same from the entry at `position` (one handed to the engine that is
  // not yet heard).
  std::optional<queue_step> following_after(int64_t position, bool automatic);
  // Takes a step from `following`; false when its entry is gone.
  bool take(const queue_step& step);
  // The entry before (wrapping to the last with repeat); false at the start.
  bool previous();
  bool jump(int64_t position);

 private:
  std::vector<queue_entry> make_entries(const std::vector<queue_track>& tracks, bool added,
                                        int64_t first_index);
  void insert_added(const std::vector<queue_track>& tracks, size_t at);
  // A random order beginning with the entry at `start` (or all at random for
  // -1), then the songs added by hand still to come, then the rest.
  void reshuffle(int64_t start);
  void unshuffle();

  std::vector<queue_entry> entries_;
  int64_t position_ = -1;
  std::string label_;
  bool shuffle_ = false;
  repeat_mode repeat_ = repeat_mode::off;
  uint64_t next_uid_ = 1;
  std::mt19937_64 random_;
};

}  // namespace tamsel::player
