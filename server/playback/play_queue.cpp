/*
 * Keeps the play order as a vector of entries plus an index `position_` into it, and every edit
 * moves that index so it still points at the same entry or at a defined neighbour. Each entry gets
 * a fresh uid from a running counter, so a step chosen by `following_after` can be applied later
 * by `take`, which finds the entry again by uid after any edits in between. Shuffle reorders
 * `entries_` in place, and `unshuffle` rebuilds the list order from each entry's `source_index`.
 * All randomness comes from one generator seeded once at construction.
 */
#include "playback/play_queue.h"

#include <algorithm>

namespace tamsel::player {

// Any value not matched by a case also ends at "off".
const char* repeat_name(repeat_mode mode) {
  switch (mode) {
    case repeat_mode::all:
      return "all";
    case repeat_mode::one:
      return "one";
    case repeat_mode::off:
      break;
  }
  return "off";
}

// Only the exact, lower-case names match; anything else gives nullopt so callers can reject it.
std::optional<repeat_mode> repeat_from_name(std::string_view name) {
  if (name == "off") return repeat_mode::off;
  if (name == "all") return repeat_mode::all;
  if (name == "one") return repeat_mode::one;
  return std::nullopt;
}

play_queue::play_queue() : random_(std::random_device{}()) {}

// A linear scan, so it costs one pass over the queue per call.
int64_t play_queue::find(uint64_t uid) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].uid == uid) return static_cast<int64_t>(i);
  }
  return -1;
}

// List entries are numbered on from `first_index` and added ones all get -1. For example, three
// list tracks from 0 with `next_uid_` at 8 become uids 8, 9, 10 with source indices 0, 1, 2.
std::vector<queue_entry> play_queue::make_entries(const std::vector<queue_track>& tracks,
                                                  bool added, int64_t first_index) {
  std::vector<queue_entry> out;
  out.reserve(tracks.size());
  int64_t index = first_index;
  for (const queue_track& t : tracks) out.push_back({next_uid_++, t, added ? -1 : index++});
  return out;
}

void play_queue::replace(const std::vector<queue_track>& list, int64_t start, std::string label,
                         std::optional<bool> shuffle) {
  if (shuffle) shuffle_ = *shuffle;
  // Only added songs after the current one survive; those before it and every old list entry are
  // dropped.
  std::vector<queue_entry> kept;
  if (has_current()) {
    for (size_t i = static_cast<size_t>(position_) + 1; i < entries_.size(); ++i) {
      if (entries_[i].added()) kept.push_back(entries_[i]);
    }
  }
  entries_ = make_entries(list, false, 0);
  label_ = std::move(label);
  if (entries_.empty()) {
    position_ = -1;
    return;
  }
  // Out-of-range starts are pulled in: start 7 in a list of 5 gives 4, and start -1 gives 0.
  position_ = std::clamp<int64_t>(start, 0, static_cast<int64_t>(entries_.size()) - 1);
  // The unclamped `start` decides: -1 shuffles everything and sets position 0, otherwise the
  // clamped item goes first.
  if (shuffle_) reshuffle(start < 0 ? -1 : position_);
  // Inserted after the shuffle so the kept songs follow whichever entry ended up current.
  entries_.insert(entries_.begin() + position_ + 1, kept.begin(), kept.end());
}

void play_queue::restore(std::vector<queue_entry> entries, int64_t position, std::string label,
                         bool shuffle, repeat_mode repeat) {
  entries_ = std::move(entries);
  // New uids keep them apart from any uid already handed out in this run.
  for (queue_entry& e : entries_) e.uid = next_uid_++;
  label_ = std::move(label);
  shuffle_ = shuffle;
  repeat_ = repeat;
  position_ = entries_.empty()
                  ? -1
                  : std::clamp<int64_t>(position, 0, static_cast<int64_t>(entries_.size()) - 1);
}

void play_queue::insert_added(const std::vector<queue_track>& tracks, size_t at) {
  if (tracks.empty()) return;
  std::vector<queue_entry> added = make_entries(tracks, true, -1);
  // With no current entry, the added songs replace `entries_` and the first of them becomes
  // current, clearing the label.
  if (!has_current()) {
    // Nothing queued: these songs are the queue.
    entries_ = std::move(added);
    label_.clear();
    position_ = 0;
    return;
  }
  // `at` is not checked here; both callers compute it from `position_` and the queue's length.
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(at), added.begin(), added.end());
}

void play_queue::play_next(const std::vector<queue_track>& tracks) {
  insert_added(tracks, static_cast<size_t>(position_ + 1));
}

void play_queue::append(const std::vector<queue_track>& tracks) {
  // Skips the block of added songs right after the current one. For example, with the current song
  // at 2, added songs at 3 and 4 and a list song at 5, `at` becomes 5.
  size_t at = static_cast<size_t>(position_ + 1);
  if (has_current()) {
    while (at < entries_.size() && entries_[at].added()) ++at;
  }
  insert_added(tracks, at);
}

bool play_queue::remove(int64_t position) {
  if (position < 0 || static_cast<size_t>(position) >= entries_.size()) return false;
  // Removing before the current entry shifts it down by one. Removing the current entry leaves the
  // next one at the same index, or, if it was last, the clamp below makes the new last entry
  // current.
  entries_.erase(entries_.begin() + position);
  const bool was_current = position == position_;
  if (position < position_) --position_;
  if (entries_.empty()) {
    position_ = -1;
    label_.clear();
  } else if (static_cast<size_t>(position_) >= entries_.size()) {
    position_ = static_cast<int64_t>(entries_.size()) - 1;
  }
  return was_current;
}

bool play_queue::move(int64_t from, int64_t to) {
  const auto n = static_cast<int64_t>(entries_.size());
  // Moving from 1 to 5 with the current entry at 3 shifts it to 2; moving from 5 to 1 shifts it to
  // 4.
  if (from < 0 || from >= n || to < 0 || to >= n || from == to) return false;
  queue_entry entry = std::move(entries_[from]);
  entries_.erase(entries_.begin() + from);
  entries_.insert(entries_.begin() + to, std::move(entry));
  if (from == position_) {
    position_ = to;
  } else if (from < position_ && to >= position_) {
    --position_;
  } else if (from > position_ && to <= position_) {
    ++position_;
  }
  return true;
}

void play_queue::clear(bool keep_current) {
  // Keeping the current entry keeps the label too; a full clear forgets it.
  if (keep_current && has_current()) {
    entries_ = {entries_[position_]};
    position_ = 0;
  } else {
    entries_.clear();
    position_ = -1;
    label_.clear();
  }
}

void play_queue::set_shuffle(bool on) {
  if (on == shuffle_) return;
  shuffle_ = on;
  // With nothing current only the flag changes, and it takes effect at the next `replace`.
  if (!has_current()) return;
  if (on) {
    reshuffle(position_);
  } else {
    unshuffle();
  }
}

void play_queue::set_repeat(repeat_mode mode) {
  repeat_ = mode;
}

void play_queue::reshuffle(int64_t start) {
  if (start < 0) {
    std::shuffle(entries_.begin(), entries_.end(), random_);
    position_ = 0;
    return;
  }
  // Added songs before the current one stay in front of it, so `position_` becomes their count.
  // List songs from both sides are pooled and shuffled after the added songs still to come.
  std::vector<queue_entry> past_added, coming_added, rest;
  const queue_entry current = entries_[start];
  for (int64_t i = 0; i < static_cast<int64_t>(entries_.size()); ++i) {
    const queue_entry& e = entries_[i];
    if (i == start) continue;
    if (e.added()) {
      (i < start ? past_added : coming_added).push_back(e);
    } else {
      rest.push_back(e);
    }
  }
  std::shuffle(rest.begin(), rest.end(), random_);
  entries_ = std::move(past_added);
  position_ = static_cast<int64_t>(entries_.size());
  entries_.push_back(current);
  entries_.insert(entries_.end(), coming_added.begin(), coming_added.end());
  entries_.insert(entries_.end(), rest.begin(), rest.end());
}

void play_queue::unshuffle() {
  const queue_entry current = entries_[position_];
  // Where the current song sits in the list: its own place, or for a song
  // added by hand that of the last song of the list before it.
  int64_t split = -1;
  // If no list song is found at or before the current one, `split` stays -1 and every list song
  // goes after it.
  for (int64_t p = position_; p >= 0; --p) {
    if (!entries_[p].added()) {
      split = entries_[p].source_index;
      break;
    }
  }
  std::vector<queue_entry> listed, past_added, coming_added;
  for (int64_t i = 0; i < static_cast<int64_t>(entries_.size()); ++i) {
    const queue_entry& e = entries_[i];
    if (i == position_) continue;
    if (e.added()) {
      (i < position_ ? past_added : coming_added).push_back(e);
    } else {
      listed.push_back(e);
    }
  }
  // Stable sort by list place. List songs up to `split` count as heard and go before the current
  // one; later ones follow the added block. With `split` 4 and list songs 0 to 9 besides the
  // current one, 0 to 3 go before it and 5 to 9 after.
  std::stable_sort(listed.begin(), listed.end(), [](const queue_entry& a, const queue_entry& b) {
    return a.source_index < b.source_index;
  });
  const auto after = std::partition_point(
      listed.begin(), listed.end(), [&](const queue_entry& e) { return e.source_index <= split; });
  entries_ = std::move(past_added);
  entries_.insert(entries_.end(), listed.begin(), after);
  position_ = static_cast<int64_t>(entries_.size());
  entries_.push_back(current);
  entries_.insert(entries_.end(), coming_added.begin(), coming_added.end());
  entries_.insert(entries_.end(), after, listed.end());
}

std::optional<queue_step> play_queue::following_after(int64_t at, bool automatic) {
  if (at < 0 || static_cast<size_t>(at) >= entries_.size()) return std::nullopt;
  // Repeat one only holds when the song ends by itself; a pressed next still moves on.
  if (automatic && repeat_ == repeat_mode::one) return queue_step{entries_[at].uid, false};
  if (static_cast<size_t>(at) + 1 < entries_.size()) return queue_step{entries_[at + 1].uid, false};
  if (repeat_ == repeat_mode::off) return std::nullopt;
  // A wrap without shuffle, or in a one-entry queue, starts again from the first entry.
  if (!shuffle_ || entries_.size() == 1) return queue_step{entries_.front().uid, true};
  // A new random order begins with any song but the one just heard.
  std::uniform_int_distribution<size_t> pick(0, entries_.size() - 2);
  size_t first = pick(random_);
  if (first >= static_cast<size_t>(at)) ++first;
  return queue_step{entries_[first].uid, true};
}

bool play_queue::take(const queue_step& step) {
  // Looked up by uid because the queue may have changed since the step was chosen.
  const int64_t at = find(step.uid);
  if (at < 0) return false;
  if (step.wraps && shuffle_) {
    // Past the end with shuffle: every song again, in a new order.
    queue_entry first = entries_[at];
    entries_.erase(entries_.begin() + at);
    std::shuffle(entries_.begin(), entries_.end(), random_);
    entries_.insert(entries_.begin(), std::move(first));
    position_ = 0;
    return true;
  }
  position_ = at;
  return true;
}

bool play_queue::previous() {
  if (!has_current()) return false;
  if (position_ > 0) {
    --position_;
  } else if (repeat_ != repeat_mode::off) {
    position_ = static_cast<int64_t>(entries_.size()) - 1;
  } else {
    return false;
  }
  return true;
}

bool play_queue::jump(int64_t position) {
  if (position < 0 || static_cast<size_t>(position) >= entries_.size()) return false;
  position_ = position;
  return true;
}

}  // namespace tamsel::player
