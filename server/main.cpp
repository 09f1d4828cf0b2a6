// The bundled player backend: the ABI entry points alone. `open` reads the
// settings and starts the library (which scans on a thread of its own);
// `handle` sends /api/ to the API and everything else to the web/ files.
// Written against the backend ABI alone (include/tamsel/app.h and app.hpp).
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/json_reply.h"
#include "api/routes.h"
#include "api/static_files.h"
#include "library/library.h"
#include "settings/settings.h"
#include "tamsel/app.hpp"

namespace {

using namespace tamsel::player;

struct player {
  std::unique_ptr<library> lib;
  std::unique_ptr<static_files> web;
};

// The players opened in this process, for the exit handler. Never freed
// (docs/architecture.md: why the process ends with _exit).
std::mutex* players_mutex = new std::mutex;
std::vector<player*>* players = new std::vector<player*>;

// At exit, the library threads stop (a scan ends after its current file)
// before the libraries they use are torn down; bounded, so a file system
// that hangs cannot hold the exit. The launcher never runs this: it ends
// with _exit, tearing nothing down, as its server threads may still be in
// a request. A host that returns from main does run it: the tests, which
// load main.so into their own process and leave its scans running.
void stop_players_at_exit() {
  std::lock_guard<std::mutex> lock(*players_mutex);
  for (player* p : *players) p->lib->stop(2000);
}

void copy_error(const std::string& message, char* error, size_t error_size) {
  if (error == nullptr || error_size == 0) return;
  const size_t n = std::min(message.size(), error_size - 1);
  std::memcpy(error, message.data(), n);
  error[n] = '\0';
}

int player_open(const tamsel_host* host, void** state, char* error, size_t error_size) {
  try {
    const std::string package_dir(tamsel::view(host->package_dir));
    player_settings settings;
    std::string err;
    if (!load_player_settings(package_dir, current_environment(), &settings, &err)) {
      copy_error(err, error, error_size);
      return 0;
    }
    auto p = std::make_unique<player>();
    p->lib = std::make_unique<library>(std::move(settings), host);
    if (!p->lib->start(&err)) {
      copy_error(err, error, error_size);
      return 0;
    }
    p->web = std::make_unique<static_files>(package_dir + "/web");
    {
      std::lock_guard<std::mutex> lock(*players_mutex);
      if (players->empty()) std::atexit(stop_players_at_exit);
      players->push_back(p.get());
    }
    *state = p.release();
    return 1;
  } catch (const std::exception& e) {
    copy_error(std::string("the player backend failed to start: ") + e.what(), error, error_size);
    return 0;
  }
}

int player_handle(void* state, const tamsel_request* request, tamsel_response* response,
                  const tamsel_response_api* api) {
  auto* p = static_cast<player*>(state);
  try {
    if (!handle_api(*p->lib, request, response, api)) p->web->handle(request, response, api);
    return 1;
  } catch (const std::exception& e) {
    // An index that cannot be read (a full disk, a damaged file): a 500
    // with a reason, not a torn connection.
    reply_error(reply{response, api}, 500, e.what());
    return 1;
  }
}

}  // namespace

const tamsel_app app = {
    TAMSEL_ABI_VERSION,
    "Tamsel player backend",
    player_open,
    player_handle,
};
