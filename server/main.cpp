// The sample backend: the least real player, a page that shows the launcher
// serves what a backend gives it. Written against the backend ABI alone
// (include/tamsel/app.h, with the C++ conveniences of app.hpp).
#include <string_view>

#include "tamsel/app.hpp"

namespace {

using tamsel::str;
using tamsel::view;

constexpr std::string_view kPlayerPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tamsel Music Player</title>
<style>
  :root { color-scheme: dark; }
  html, body { margin: 0; height: 100%; background: #0c0e14; color: #e6e8ef;
    font: 15px/1.4 system-ui, sans-serif; }
  main { display: grid; place-items: center; height: 100%; }
  .player { text-align: center; }
  h1 { font-weight: 600; font-size: 1.6rem; margin: 0 0 .4rem; }
  p { color: #8a90a2; margin: 0 0 1.4rem; }
  button { background: #1b1f2b; color: inherit; border: 1px solid #2c3244; border-radius: 999px;
    padding: .6rem 1.4rem; font: inherit; cursor: pointer; }
  button:hover { background: #252a3a; }
</style>
</head>
<body>
<main>
  <div class="player">
    <h1>Tamsel Music Player</h1>
    <p id="status">Your library is empty.</p>
    <button type="button" id="play" aria-label="Play">&#9654; Play</button>
  </div>
</main>
<script>
  document.getElementById("play").addEventListener("click", () => {
    document.getElementById("status").textContent = "Nothing to play yet.";
  });
</script>
</body>
</html>
)html";

bool equals(tamsel_str a, std::string_view b) {
  return view(a) == b;
}

int sample_open(const tamsel_host*, void** state, char*, size_t) {
  *state = nullptr;
  return 1;
}

int sample_handle(void*, const tamsel_request* request, tamsel_response* response,
                  const tamsel_response_api* api) {
  if (!equals(request->method, "GET") && !equals(request->method, "HEAD")) {
    api->set_status(response, 405);
    api->add_header(response, str("Allow"), str("GET, HEAD"));
    api->set_body(response, str("text/plain; charset=utf-8"), str("Method Not Allowed\n"));
    return 1;
  }
  if (equals(request->path, "/") || equals(request->path, "/index.html")) {
    api->set_status(response, 200);
    api->add_header(response, str("Cache-Control"), str("no-cache"));
    api->set_body(response, str("text/html; charset=utf-8"), str(kPlayerPage));
    return 1;
  }
  api->set_status(response, 404);
  api->set_body(response, str("text/plain; charset=utf-8"), str("Not Found\n"));
  return 1;
}

}  // namespace

const tamsel_app app = {
    TAMSEL_ABI_VERSION,
    "Tamsel sample backend",
    sample_open,
    sample_handle,
};
