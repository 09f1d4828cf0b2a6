// ASCII case-insensitive comparison, for HTTP header names and tokens (which
// are ASCII by definition, so no locale is involved).
#pragma once

#include <cstddef>
#include <string_view>

namespace tamsel {

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(x) != lower(y)) return false;
  }
  return true;
}

}  // namespace tamsel
