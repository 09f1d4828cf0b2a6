// How long each song was heard, for the user's play and skip counts: the
// player tells its meter what plays after every change, and the meter hands
// back each song once it stops being the one played (another song started,
// the queue ended, playback stopped).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "playback/play_queue.h"

namespace tamsel::player {

struct song_listen {
  queue_track track;
  // Seconds it played: the time paused, and what a seek jumped over, are
  // not heard.
  double heard = 0;
  double duration = 0;  // as the decoder knew it (0: not known)
  // Where in the song Next was pressed, when Next is what ended it.
  std::optional<double> next_at;
};

class listening_meter {
 public:
  using clock = std::chrono::steady_clock;

  // What plays now: `token` names one start of a song (the same song played
  // again has another), 0 for nothing loaded; `track` is its song.
  void observe(uint64_t token, const queue_track* track, bool playing, double duration,
               clock::time_point now);
  // Next was asked for at `position` in the current song: the song that
  // ends next is ended by it.
  void next_pressed(double position) { next_at_ = position; }
  // The player exits: the song playing is ended at `now` as it is, handed
  // back by the next take() (its play counted if it already meets the rule),
  // and nothing is left to end.
  void end_current(clock::time_point now);
  // The songs that ended since the last call.
  std::vector<song_listen> take();

 private:
  void finish(clock::time_point now);

  uint64_t token_ = 0;
  song_listen current_;
  std::optional<clock::time_point> playing_since_;
  std::optional<double> next_at_;
  std::vector<song_listen> ended_;
};

}  // namespace tamsel::player
