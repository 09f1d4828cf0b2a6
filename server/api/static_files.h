// The interface's files: web/ in the package directory, served by path.
//
// A request path is walked one component at a time with openat and
// O_NOFOLLOW from the web directory, so it can only ever name a file inside
// it: "." and ".." components, hidden names (starting with '.') and symbolic
// links are refused, as are directories and anything not a regular file.
#pragma once

#include <string>

#include "tamsel/app.h"

namespace tamsel::player {

class static_files {
 public:
  explicit static_files(std::string web_dir) : web_dir_(std::move(web_dir)) {}

  // Answers any GET/HEAD path ("/" is index.html, "/x/" is x/index.html):
  // the file with Cache-Control no-cache (the launcher adds ETag and answers
  // revalidations), else 404; other methods get 405.
  void handle(const tamsel_request* request, tamsel_response* response,
              const tamsel_response_api* api) const;

 private:
  std::string web_dir_;
};

}  // namespace tamsel::player
