#include "base/toml.h"

#include "base/escape.h"

namespace tamsel {

bool parse_toml(std::string_view text, const std::string& path, toml::table* table,
                std::string* err) {
  try {
    *table = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    // toml++ quotes the character it stumbled on, which may be a line break
    // or another control character from the file.
    const auto& where = e.source().begin;
    *err = path + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) +
           ": not valid TOML: " + escape_control_characters(e.description());
    return false;
  }
  return true;
}

std::string describe_toml_type(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    default:
      return "a date or time";
  }
}

}  // namespace tamsel
