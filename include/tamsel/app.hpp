// Conveniences for backends written in C++ (and for the launcher's side of
// the ABI): conversions between the ABI's pointer-and-length strings and
// std::string_view, and reading a value from a raw query string. Header-only,
// so a backend links nothing of the launcher's.
#ifndef TAMSEL_APP_HPP
#define TAMSEL_APP_HPP

#include <string>
#include <string_view>

#include "tamsel/app.h"

namespace tamsel {

// A view of an ABI string; valid as long as the string it views.
inline std::string_view view(tamsel_str s) {
  return s.size == 0 ? std::string_view() : std::string_view(s.data, s.size);
}

// An ABI string viewing `s`; valid as long as `s`.
inline tamsel_str str(std::string_view s) {
  return tamsel_str{s.data(), s.size()};
}

// The raw (still percent-encoded) value of the first `key=value` pair of a
// query string such as "a=1&b=2"; empty when there is none.
inline std::string query_value(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    pos = end + 1;
  }
  return "";
}

}  // namespace tamsel

#endif  // TAMSEL_APP_HPP
