// The bundled player backend: the ABI entry points alone. `open` reads the
// settings (the package's, and the user's over them), starts the library (which scans on a thread
// of its own) and playback (the audio engine on its thread, the queue the user's data store kept,
// the D-Bus service); `handle` sends /api/ to the API and everything else to the web/ files.
// Written against the backend ABI alone (include/tamsel/app.h and app.hpp).
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/json_reply.h"
#include "api/routes.h"
#include "api/static_files.h"
#include "index/schema.h"
#include "index/sqlite.h"
#include "library/library.h"
#include "playback/index_catalog.h"
#include "playback/mpris.h"
#include "playback/playback.h"
#include "settings/settings.h"
#include "settings/user_settings.h"
#include "tamsel/app.hpp"
#include "userdata/user_store.h"

namespace {

using namespace tamsel::player;

struct backend {
  std::unique_ptr<user_settings> prefs;
  std::unique_ptr<library> lib;
  std::unique_ptr<index_catalog> catalog;
  std::unique_ptr<user_store> store;
  std::unique_ptr<playback> player;
  std::unique_ptr<mpris_service> mpris;
  std::unique_ptr<static_files> web;
};

// The players opened in this process, for the exit handler. Never freed
// (docs/architecture.md: why the process ends with _exit).
std::mutex* players_mutex = new std::mutex;
std::vector<backend*>* players = new std::vector<backend*>;

// At exit, the library threads stop (a scan ends after its current file)
// before the libraries they use are torn down; bounded, so a file system
// that hangs cannot hold the exit. The launcher never runs this: it ends
// with _exit, tearing nothing down, as its server threads may still be in
// a request. A host that returns from main does run it: the tests, which
// load main.so into their own process and leave its scans running.
void stop_players_at_exit() {
  std::lock_guard<std::mutex> lock(*players_mutex);
  for (backend* p : *players) {
    p->player->shutdown();  // the place in the song is saved
    p->lib->stop(2000);
  }
}

void log_line(const tamsel_host* host, tamsel_log_level level, const std::string& line) {
  if (host != nullptr && host->log != nullptr) host->log(host, level, line.c_str());
}

// The host's window calls, where the launcher has them (ABI 1.2).
bool host_has(const tamsel_host* host, size_t end_of_field) {
  return host != nullptr && host->struct_size >= end_of_field;
}

window_control window_of(const tamsel_host* host) {
  window_control window;
  if (host_has(host, offsetof(tamsel_host, has_window) + sizeof host->has_window) &&
      host->present_window != nullptr && host->has_window != nullptr) {
    window.can_raise = [host] { return host->has_window(host) != 0; };
    window.raise = [host] { host->present_window(host); };
  }
  return window;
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
    const settings_environment env = current_environment();
    player_settings package;
    std::string err;
    if (!load_player_settings(package_dir, env, &package, &err)) {
      copy_error(err, error, error_size);
      return 0;
    }
    auto p = std::make_unique<backend>();
    // The user's settings over the package's; a broken file of theirs costs
    // a line and the defaults, never the start.
    p->prefs = std::make_unique<user_settings>(package, env.home);
    p->prefs->load([host](const std::string& line) { log_line(host, TAMSEL_LOG_WARNING, line); });
    player_settings settings = p->prefs->effective();
    if (settings.audio_output != package.audio_output &&
        !audio_engine::check_output(settings.audio_output, &err)) {
      log_line(host, TAMSEL_LOG_WARNING,
               p->prefs->path() + ": " + err + "; the package's AUDIO_OUTPUT is used");
      settings.audio_output = package.audio_output;
    }
    const std::string config_path = package_dir + "/config.toml";
    playback_settings playing;
    playing.audio_output = settings.audio_output;
    playing.replaygain = replaygain_from_name(settings.replaygain).value_or(playing.replaygain);
    playing.replaygain_preamp_db = settings.replaygain_preamp_db;
    const std::string data_dir = settings.data_dir;
    const std::string index_file = index_path(settings.index_dir);
    p->lib = std::make_unique<library>(std::move(settings), host);
    if (!p->lib->start(&err)) {
      copy_error(err, error, error_size);
      return 0;
    }
    p->catalog = std::make_unique<index_catalog>(p->lib->readers(), p->lib->covers());
    // The user's data: a store that cannot be opened costs keeping the queue
    // across restarts, not playback.
    p->store = std::make_unique<user_store>(data_dir, index_file, [host](const std::string& line) {
      log_line(host, TAMSEL_LOG_WARNING, line);
    });
    if (!p->store->open(&err)) {
      log_line(host, TAMSEL_LOG_WARNING,
               err + "; the queue, history and playlists are not kept across restarts");
    }
    // The user's data follows the index once a scan has settled it.
    p->store->set_settled_revision([lib = p->lib.get()]() -> std::optional<uint64_t> {
      const library_status s = lib->status();
      if (s.scanning) return std::nullopt;
      return s.revision;
    });
    p->player = std::make_unique<playback>(
        playing, p->catalog.get(), p->store.get(), [host](bool is_error, const std::string& line) {
          log_line(host, is_error ? TAMSEL_LOG_ERROR : TAMSEL_LOG_WARNING, line);
        });
    if (!p->player->start(&err)) {
      copy_error(config_path + ": " + err, error, error_size);
      return 0;
    }
    p->mpris = std::make_unique<mpris_service>(
        *p->player, *p->catalog, window_of(host),
        [host](const std::string& line) { log_line(host, TAMSEL_LOG_WARNING, line); });
    p->mpris->start();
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
  auto* p = static_cast<backend*>(state);
  for (int attempt = 0;; ++attempt) {
    try {
      if (!handle_api(*p->lib, p->player.get(), request, response, api, p->prefs.get(),
                      p->store.get())) {
        p->web->handle(request, response, api);
      }
      return 1;
    } catch (const sqlite_error& e) {
      // A damaged index is a cache to rebuild: the request is answered again
      // from the empty index the readers get meanwhile.
      if (e.damaged() && attempt == 0) {
        p->lib->report_damage(e.what());
        continue;
      }
      reply_error(reply{response, api}, 500, e.what());
      return 1;
    } catch (const std::exception& e) {
      // An index that cannot be read (a full disk): a 500 with a reason, not
      // a torn connection.
      reply_error(reply{response, api}, 500, e.what());
      return 1;
    }
  }
}

}  // namespace

const tamsel_app app = {
    TAMSEL_ABI_VERSION,
    "Tamsel player backend",
    player_open,
    player_handle,
};
