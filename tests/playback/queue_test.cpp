// The queue's rules: order, songs added by hand, shuffle and its undoing,
// repeat, and the edits (remove, move, clear), each checked on the ids the
// queue holds and plays.
#include "playback/play_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using tamsel::player::play_queue;
using tamsel::player::queue_track;
using tamsel::player::repeat_mode;

namespace {

// Builds queue tracks with consecutive ids from `from` to `to`, both ends included, each with a
// path made from its id and a third field of 0; tracks(1, 3) gives ids 1, 2, 3, and tracks(5, 4)
// gives none.
std::vector<queue_track> tracks(int64_t from, int64_t to) {
  std::vector<queue_track> out;
  for (int64_t id = from; id <= to; ++id) out.push_back({id, "/music/" + std::to_string(id), 0});
  return out;
}

// Reads the ids in the order entries() returns them, which is the order the edit and shuffle tests
// compare against.
std::vector<int64_t> ids(const play_queue& q) {
  std::vector<int64_t> out;
  for (const auto& e : q.entries()) out.push_back(e.track.id);
  return out;
}

// Gives 0 when nothing is current; every test id starts at 1, so 0 never matches a real track.
int64_t current_id(const play_queue& q) {
  return q.current() ? q.current()->track.id : 0;
}

// The ids heard from the current song on, each ending by itself, at most
// `limit` of them.
std::vector<int64_t> play_through(play_queue& q, size_t limit = 50) {
  std::vector<int64_t> heard;
  // A queue with nothing current hears nothing, not even an empty first song.
  if (!q.has_current()) return heard;
  heard.push_back(current_id(q));
  while (heard.size() < limit) {
    // Passing true asks for the step taken when a song ends by itself, so repeat one plays the
    // same song again; the tests that press Next pass false instead.
    auto step = q.following(true);
    // Stops when there is no following step, as at the end of the list with repeat off, or when
    // take refuses it; the limit ends the loop when repeat would make it endless.
    if (!step || !q.take(*step)) break;
    heard.push_back(current_id(q));
  }
  return heard;
}

// Each row starts at index 2 (id 3) of ids 1..5 and listens for up to six songs: repeat off stops
// after 5, repeat all wraps to 1 and reaches 3 again, and repeat one hears 3 every time.
TEST(play_queue, plays_in_order_from_the_chosen_song_and_stops_unless_repeating) {
  struct row {
    repeat_mode repeat;
    std::vector<int64_t> heard;
  };
  for (const row& r : {row{repeat_mode::off, {3, 4, 5}}, row{repeat_mode::all, {3, 4, 5, 1, 2, 3}},
                       row{repeat_mode::one, {3, 3, 3, 3, 3, 3}}}) {
    play_queue q;
    q.set_repeat(r.repeat);
    q.replace(tracks(1, 5), 2, "list");
    // The repeat mode's name labels a failing row.
    EXPECT_EQ(play_through(q, 6), r.heard) << tamsel::player::repeat_name(r.repeat);
  }
  // With repeat one, Next still moves on.
  play_queue q;
  q.set_repeat(repeat_mode::one);
  q.replace(tracks(1, 3), 0, "");
  // following(false) is Next, which moves from id 1 to id 2 even with repeat one.
  ASSERT_TRUE(q.take(*q.following(false)));
  EXPECT_EQ(current_id(q), 2);
}

TEST(play_queue, previous_stops_at_the_first_song_or_wraps_when_repeating) {
  play_queue q;
  q.replace(tracks(1, 3), 0, "");
  // At the first song with repeat off, previous returns false and leaves id 1 current.
  EXPECT_FALSE(q.previous());
  EXPECT_EQ(current_id(q), 1);
  q.set_repeat(repeat_mode::all);
  // With repeat all, previous from the first song wraps to the last (id 3), then steps back
  // normally to id 2.
  EXPECT_TRUE(q.previous());
  EXPECT_EQ(current_id(q), 3);
  EXPECT_TRUE(q.previous());
  EXPECT_EQ(current_id(q), 2);
}

TEST(play_queue, an_empty_queue_has_no_current_song_and_does_not_move) {
  play_queue q;
  EXPECT_FALSE(q.has_current());
  EXPECT_EQ(q.position(), -1);
  EXPECT_FALSE(q.following(false));
  EXPECT_FALSE(q.previous());
  EXPECT_FALSE(q.remove(0));
  EXPECT_FALSE(q.move(0, 1));
  // Replacing with an empty list leaves nothing current even though the start index 0 is given.
  q.replace({}, 0, "nothing");
  EXPECT_FALSE(q.has_current());
}

TEST(play_queue, shuffle_plays_the_chosen_song_first_then_every_other_once) {
  play_queue q;
  // The fourth argument true turns shuffle on for the new list; start index 6 is id 7.
  q.replace(tracks(1, 20), 6, "", true);
  EXPECT_TRUE(q.shuffle());
  const std::vector<int64_t> heard = play_through(q);
  ASSERT_EQ(heard.size(), 20u);
  EXPECT_EQ(heard.front(), 7);
  // Twenty distinct ids out of twenty heard show that every song plays exactly once.
  EXPECT_EQ(std::set<int64_t>(heard.begin(), heard.end()).size(), 20u);
  // From no chosen song: every song once, in some order.
  q.replace(tracks(1, 20), -1, "", true);
  const std::vector<int64_t> all = play_through(q);
  EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()).size(), 20u);
}

TEST(play_queue, turning_shuffle_off_goes_on_in_the_lists_order_from_the_current_song) {
  play_queue q;
  q.replace(tracks(1, 10), 0, "", true);
  // Three Next steps in shuffle order make some song current; which one depends on the shuffle.
  for (int i = 0; i < 3; ++i) q.take(*q.following(false));
  const int64_t now = current_id(q);
  q.set_shuffle(false);
  EXPECT_EQ(current_id(q), now);
  // Unshuffling keeps the current song and restores the entries to list order 1..10.
  EXPECT_EQ(ids(q), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Shuffled and back keeps every entry, also when the current song is one
  // added by hand.
  q.set_shuffle(true);
  // The hand-added id 100 goes right after the current song, so one Next makes it current.
  q.play_next(tracks(100, 100));
  q.take(*q.following(false));
  ASSERT_EQ(current_id(q), 100);
  q.set_shuffle(false);
  EXPECT_EQ(current_id(q), 100);
  // Sorting shows that after shuffle on and off all ten list songs and the added one remain, none
  // lost or doubled.
  std::vector<int64_t> sorted = ids(q);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100}));
}

TEST(play_queue, songs_added_by_hand_play_after_the_current_one_before_the_list_goes_on) {
  play_queue q;
  q.replace(tracks(1, 4), 1, "");
  q.append(tracks(20, 20));     // after the songs added
  q.play_next(tracks(10, 11));  // right after the current song
  q.append(tracks(21, 21));
  // play_next puts 10 and 11 right after the current id 2, ahead of 20, which append had placed
  // earlier; the later append puts 21 after every hand-added song, before the list goes on at 3.
  EXPECT_EQ(ids(q), (std::vector<int64_t>{1, 2, 10, 11, 20, 21, 3, 4}));
  // Play starts at the current id 2, so id 1, before it, is not heard.
  EXPECT_EQ(play_through(q), (std::vector<int64_t>{2, 10, 11, 20, 21, 3, 4}));
  // Playing another list keeps those still to come, after its first song.
  play_queue r;
  r.replace(tracks(1, 4), 0, "");
  r.append(tracks(20, 21));
  r.take(*r.following(false));  // 20 is current: 21 is still to come
  // The new list starts at index 0 (id 5); the still-to-come 21 goes right after it, while the
  // heard 20 and the old list's 1..4 are dropped.
  r.replace(tracks(5, 7), 0, "other");
  EXPECT_EQ(ids(r), (std::vector<int64_t>{5, 21, 6, 7}));
  EXPECT_EQ(r.label(), "other");
}

TEST(play_queue, with_nothing_queued_songs_added_by_hand_become_the_queue) {
  // Both ways of adding songs must behave the same on an empty queue.
  for (bool next : {true, false}) {
    play_queue q;
    if (next) {
      q.play_next(tracks(7, 8));
    } else {
      q.append(tracks(7, 8));
    }
    EXPECT_EQ(ids(q), (std::vector<int64_t>{7, 8}));
    EXPECT_EQ(current_id(q), 7);
  }
}

TEST(play_queue, play_next_with_shuffle_on_comes_next_and_every_song_plays_once) {
  play_queue q;
  q.replace(tracks(1, 10), 0, "", true);
  q.play_next(tracks(50, 50));
  // Even with shuffle on, the first Next after play_next reaches the added id 50.
  auto step = q.following(false);
  ASSERT_TRUE(step);
  ASSERT_TRUE(q.take(*step));
  EXPECT_EQ(current_id(q), 50);
  // Jumping back to index 0 and playing through must then hear all 11 songs, each once.
  q.jump(0);
  const std::vector<int64_t> heard = play_through(q);
  EXPECT_EQ(heard.size(), 11u);
  EXPECT_EQ(std::set<int64_t>(heard.begin(), heard.end()).size(), 11u);
}

TEST(play_queue, removing_before_after_and_at_the_current_song) {
  struct row {
    int64_t remove;
    bool was_current;
    int64_t current_after;
    std::vector<int64_t> left;
  };
  // The queue is 1..5 with 3 current.
  for (const row& r : {row{0, false, 3, {2, 3, 4, 5}}, row{4, false, 3, {1, 2, 3, 4}},
                       row{2, true, 4, {1, 2, 4, 5}}}) {
    play_queue q;
    q.replace(tracks(1, 5), 2, "");
    EXPECT_EQ(q.remove(r.remove), r.was_current) << r.remove;
    EXPECT_EQ(current_id(q), r.current_after) << r.remove;
    EXPECT_EQ(ids(q), r.left) << r.remove;
  }
  // The last song, current: the one before it is current; the only song:
  // nothing is.
  play_queue q;
  q.replace(tracks(1, 2), 1, "x");
  // Removing the current last entry makes the one before it, id 1, current.
  EXPECT_TRUE(q.remove(1));
  EXPECT_EQ(current_id(q), 1);
  EXPECT_TRUE(q.remove(0));
  EXPECT_FALSE(q.has_current());
  // Removing the only song also clears the label "x" that replace had set.
  EXPECT_EQ(q.label(), "");
  EXPECT_FALSE(q.remove(0));
}

TEST(play_queue, moving_a_song_keeps_the_current_one_current) {
  struct row {
    int64_t from, to;
    std::vector<int64_t> order;
    int64_t position;  // of the current song (3) afterwards
  };
  for (const row& r : {
           // The current id 3 starts at index 2: a move from before it to after it shifts it down
           // one, as 0 to 4 gives 2, 3, 4, 5, 1 with 3 at index 1; from after to before shifts it
           // up one; moving it itself carries it to the target index.
           row{0, 1, {2, 1, 3, 4, 5}, 2},  // both before it
           row{0, 4, {2, 3, 4, 5, 1}, 1},  // from before to after
           row{4, 0, {5, 1, 2, 3, 4}, 3},  // from after to before
           row{2, 4, {1, 2, 4, 5, 3}, 4},  // the current one itself
           row{4, 3, {1, 2, 3, 5, 4}, 2},  // both after it
       }) {
    play_queue q;
    q.replace(tracks(1, 5), 2, "");
    EXPECT_TRUE(q.move(r.from, r.to));
    EXPECT_EQ(ids(q), r.order) << r.from << " to " << r.to;
    EXPECT_EQ(q.position(), r.position) << r.from << " to " << r.to;
    EXPECT_EQ(current_id(q), 3);
  }
  play_queue q;
  q.replace(tracks(1, 3), 0, "");
  // Refused moves in a queue of three: a target past the end, a negative source, a move onto
  // itself, and a source past the end.
  for (auto [from, to] : {std::pair<int64_t, int64_t>{0, 3}, {-1, 0}, {1, 1}, {3, 0}}) {
    EXPECT_FALSE(q.move(from, to)) << from << " to " << to;
  }
}

TEST(play_queue, clearing_keeps_the_current_song_or_empties_the_queue) {
  play_queue q;
  q.replace(tracks(1, 5), 3, "list");
  // clear(true) keeps only the current entry, index 3 being id 4.
  q.clear(true);
  EXPECT_EQ(ids(q), (std::vector<int64_t>{4}));
  EXPECT_EQ(current_id(q), 4);
  // clear(false) removes every entry, the current one included.
  q.clear(false);
  EXPECT_FALSE(q.has_current());
  EXPECT_TRUE(q.entries().empty());
}

TEST(play_queue, repeat_all_with_shuffle_starts_a_new_order_past_the_end) {
  play_queue q;
  q.set_repeat(repeat_mode::all);
  q.replace(tracks(1, 8), 0, "", true);
  // Eight steps hear the whole first shuffled order of the eight songs.
  std::vector<int64_t> first = play_through(q, 8);
  const int64_t last = first.back();
  auto step = q.following(true);
  ASSERT_TRUE(step);
  // The step past the last song is marked as wrapping to a new order.
  EXPECT_TRUE(step->wraps);
  ASSERT_TRUE(q.take(*step));
  EXPECT_NE(current_id(q), last) << "the song just heard came again at once";
  // After the wrap the new order begins at index 0.
  EXPECT_EQ(q.position(), 0);
  std::vector<int64_t> second = play_through(q, 8);
  EXPECT_EQ(std::set<int64_t>(second.begin(), second.end()).size(), 8u);
}

TEST(play_queue, a_step_to_an_entry_taken_out_meanwhile_is_refused) {
  play_queue q;
  q.replace(tracks(1, 3), 0, "");
  // The step is computed before the edit and points at the entry then at index 1.
  auto step = q.following(true);
  ASSERT_TRUE(step);
  q.remove(1);
  // Once that entry is gone, take refuses the stale step and id 1 stays current.
  EXPECT_FALSE(q.take(*step));
  EXPECT_EQ(current_id(q), 1);
}

}  // namespace
