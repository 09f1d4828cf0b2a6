#include "download_names.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

namespace tamsel::webkitgtk {
namespace {

bool name_taken(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string download_folder() {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string folder = special != nullptr && special[0] != '\0'
                           ? special
                           : std::string(g_get_home_dir()) + "/Downloads";
  if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) return "";
  return folder;
}

std::string safe_file_name(const std::string& suggested) {
  std::string name = suggested.substr(suggested.find_last_of('/') + 1);
  std::string clean;
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7f) clean += static_cast<char>(c);
  }
  const size_t first = clean.find_first_not_of(". ");
  clean = first == std::string::npos ? "" : clean.substr(first);
  if (clean.empty()) return "download";
  // Keep well below NAME_MAX (255 bytes) so " (N)" still fits; cut at a
  // UTF-8 character boundary.
  if (clean.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xc0) == 0x80) --cut;
    clean.resize(cut);
  }
  return clean;
}

std::string unique_path(const std::string& folder, const std::string& name) {
  const std::string first = folder + "/" + name;
  if (!name_taken(first)) return first;
  // "song.tar.gz" -> "song (1).tar.gz" would need a list of double
  // extensions; the last dot is the extension, as file managers do.
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : "";
  for (int n = 1;; ++n) {
    const std::string candidate = folder + "/" + stem + " (" + std::to_string(n) + ")" + extension;
    if (!name_taken(candidate)) return candidate;
  }
}

}  // namespace tamsel::webkitgtk
