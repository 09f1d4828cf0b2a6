/*
 * Maps ReplayGain mode names to and from the enum, and turns a track's gain tags into the linear
 * factor the engine applies, capped by the tag's peak or flagged for the limiter when no peak is
 * known.
 */
#include "playback/replay_gain.h"

#include <algorithm>
#include <cmath>

namespace tamsel::player {
const char* replaygain_name(replaygain_mode mode) {
  switch (mode) {
    case replaygain_mode::off:
      return "off";
    case replaygain_mode::track:
      return "track";
    case replaygain_mode::album:
      return "album";
    case replaygain_mode::automatic:
      break;
  }
  return "auto";
}

std::optional<replaygain_mode> replaygain_from_name(std::string_view name) {
  if (name == "off") return replaygain_mode::off;
  if (name == "track") return replaygain_mode::track;
  if (name == "album") return replaygain_mode::album;
  if (name == "auto") return replaygain_mode::automatic;
  return std::nullopt;
}

applied_gain gain_for(const replaygain_tags& tags, bool album, double preamp_db) {
  std::optional<double> gain = album ? tags.album_gain : tags.track_gain;
  std::optional<double> peak = album ? tags.album_peak : tags.track_peak;
  if (!gain) {
    gain = album ? tags.track_gain : tags.album_gain;
    peak = album ? tags.track_peak : tags.album_peak;
  }
  if (!gain || !std::isfinite(*gain)) return {};
  applied_gain out;
  // Decibels to a linear factor: a gain of -6 dB with no preamp gives 10^(-6/20), about 0.50, and
  // +6 dB gives about 2.0.
  out.factor = std::pow(10.0, (*gain + preamp_db) / 20.0);
  if (peak && std::isfinite(*peak) && *peak > 0) {
    // Keeps the peak at full scale: +6 dB (2.0) with a peak of 0.8 is cut to 1/0.8 = 1.25.
    out.factor = std::min(out.factor, 1.0 / *peak);
  } else if (out.factor > 1.0) {
    out.limit = true;
  }
  // The engine's gain element goes up to +20 dB.
  out.factor = std::clamp(out.factor, 0.0, 10.0);
  return out;
}

}  // namespace tamsel::player
