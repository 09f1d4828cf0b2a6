/*
 * Keeps one song_listen open for the token now playing. observe finishes the old song into ended_
 * when the token changes, and adds each playing stretch to heard once playback stops. take hands
 * back the finished songs. Only closed stretches count: playing from 10 s, pausing at 30 s,
 * resuming and stopping at 35 s gives 25 s heard.
 */
#include "playback/listening.h"

#include <algorithm>

namespace tamsel::player {

void listening_meter::observe(uint64_t token, const queue_track* track, bool playing,
                              double duration, clock::time_point now) {
  if (token != token_) {
    if (token_ != 0) finish(now);
    token_ = token;
    playing_since_.reset();
    current_ = song_listen{};
    if (track != nullptr) current_.track = *track;
    next_at_.reset();  // spent on the song it ended
  }
  if (token_ == 0) return;
  current_.duration = std::max(current_.duration, duration);
  if (playing && !playing_since_) {
    playing_since_ = now;
  } else if (!playing && playing_since_) {
    current_.heard += std::chrono::duration<double>(now - *playing_since_).count();
    playing_since_.reset();
  }
}

void listening_meter::finish(clock::time_point now) {
  if (playing_since_) {
    current_.heard += std::chrono::duration<double>(now - *playing_since_).count();
  }
  current_.next_at = next_at_;
  ended_.push_back(std::move(current_));
}

void listening_meter::end_current(clock::time_point now) {
  if (token_ == 0) return;
  next_at_.reset();  // ended by the exit, not by Next
  finish(now);
  token_ = 0;
  playing_since_.reset();
  current_ = song_listen{};
}

std::vector<song_listen> listening_meter::take() {
  std::vector<song_listen> out;
  out.swap(ended_);
  return out;
}

}  // namespace tamsel::player
