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

namespace tamsel::player {

enum class replaygain_mode { off, track, album, automatic };
const char* replaygain_name(replaygain_mode mode);
std::optional<replaygain_mode> replaygain_from_name(std::string_view name);

// A track's tags, as the index holds them: gains in dB relative to the
// ReplayGain reference (89 dB SPL, about -18 LUFS), peaks as a fraction of
// full scale.
struct replaygain_tags {
  std::optional<double> track_gain, track_peak, album_gain, album_peak;
};

struct applied_gain {
  double factor = 1.0;  // linear
  bool limit = false;   // run the limiter
};

// The gain for one stream: the album's when `album` (else the track's),
// falling back to the other when the one wanted is missing.
applied_gain gain_for(const replaygain_tags& tags, bool album, double preamp_db);

// An Opus R128 gain (Q7.8 fixed point, dB relative to -23 LUFS) on the
// ReplayGain reference.
double r128_to_replaygain_db(int r128_q78);

}  // namespace tamsel::player
