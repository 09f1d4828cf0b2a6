// ReplayGain: which of a track's gains applies, and the factor it makes.
//   REPLAYGAIN         off, track, album, or auto (album gain while an album
//                      plays in order, track gain when shuffled or mixed)
//   REPLAYGAIN_PREAMP  dB added to the tag's gain (files without a gain get
//                      none, as ReplayGain players do)
// A gain is capped so the tag's peak stays at full scale; a gain above 0 dB
// with no peak known goes through the limiter instead.
#pragma once

#include <optional>
#include <string_view>

#include "index/audio_format.h"

namespace tamsel::player {

enum class replaygain_mode { off, track, album, automatic };
const char* replaygain_name(replaygain_mode mode);
std::optional<replaygain_mode> replaygain_from_name(std::string_view name);

struct applied_gain {
  double factor = 1.0;  // linear
  bool limit = false;   // run the limiter
};

// The gain for one stream: the album's when `album` (else the track's),
// falling back to the other when the one wanted is missing.
applied_gain gain_for(const replaygain_tags& tags, bool album, double preamp_db);

}  // namespace tamsel::player
