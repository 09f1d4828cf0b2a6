#include "http/connection_guard.h"

#include <sys/socket.h>

#include <algorithm>
#include <string_view>

namespace tamsel {

using clock = std::chrono::steady_clock;

enum class connection_state {
  waiting,    // for the next request: nothing of it seen yet
  receiving,  // its request line is in, the rest is coming
  handling,   // the whole request is in
  ended,      // cut by the watcher; the server is closing it
};

struct connection_guard::connection {
  int fd = -1;
  bool admitted = false;
  connection_state state = connection_state::waiting;
  clock::time_point since;  // when the server started waiting for the request
};

connection_guard::connection_guard(unsigned cap, std::chrono::milliseconds request_timeout)
    : cap_(cap), request_timeout_(request_timeout), watcher_([this] { watch(); }) {}

connection_guard::~connection_guard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
  for (connection* c : connections_) delete c;
}

connection_guard::connection* connection_guard::opened(int fd) {
  auto* c = new connection;
  c->fd = fd;
  c->since = clock::now();
  std::lock_guard lock(mutex_);
  ++open_count_;
  ++live_count_;
  connections_.insert(c);
  if (live_count_ > cap_) make_room(c);
  return c;
}

void connection_guard::closed(connection* c) {
  if (c == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(c);
    --open_count_;
    if (c->state != connection_state::ended) --live_count_;
  }
  place_freed_.notify_all();
  delete c;
}

bool connection_guard::admit(connection* c, std::chrono::milliseconds grace) {
  if (c == nullptr) return true;
  std::unique_lock lock(mutex_);
  if (!c->admitted) {
    if (live_count_ > cap_) make_room(c);
    c->admitted = place_freed_.wait_for(lock, grace, [this] { return live_count_ <= cap_; });
  }
  return c->admitted;
}

bool connection_guard::make_room(const connection* keep) {
  connection* oldest = nullptr;
  for (connection* c : connections_) {
    const bool idle =
        c->state == connection_state::waiting || c->state == connection_state::receiving;
    if (c != keep && idle && (oldest == nullptr || c->since < oldest->since)) oldest = c;
  }
  if (oldest == nullptr) return false;
  end(oldest);
  return true;
}

void connection_guard::end(connection* c) {
  // Shutting the socket down wakes the connection's server thread, which
  // then closes it.
  ::shutdown(c->fd, SHUT_RDWR);
  c->state = connection_state::ended;
  --live_count_;
  place_freed_.notify_all();
}

void connection_guard::request_started(connection* c) {
  if (c == nullptr) return;
  std::lock_guard lock(mutex_);
  if (c->state == connection_state::waiting) c->state = connection_state::receiving;
}

void connection_guard::request_arrived(connection* c) {
  if (c == nullptr) return;
  std::lock_guard lock(mutex_);
  if (c->state != connection_state::ended) c->state = connection_state::handling;
}

void connection_guard::request_done(connection* c) {
  if (c == nullptr) return;
  std::lock_guard lock(mutex_);
  if (c->state != connection_state::ended) {
    c->state = connection_state::waiting;
    c->since = clock::now();
  }
}

void connection_guard::watch() {
  // A quarter of the deadline between looks, so a connection is cut at most
  // that late; bounded so that a long deadline is still checked often.
  const auto period = std::clamp<std::chrono::milliseconds>(
      request_timeout_ / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  static constexpr std::string_view kTimeout =
      "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nContent-Length: 16\r\n\r\nRequest Timeout\n";
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
    const auto now = clock::now();
    for (connection* c : connections_) {
      const bool late = now - c->since >= request_timeout_;
      if (!late || c->state == connection_state::handling || c->state == connection_state::ended) {
        continue;
      }
      // While a request is arriving the server writes nothing on the socket,
      // so the 408 cannot mix with a reply.
      if (c->state == connection_state::receiving) {
        ::send(c->fd, kTimeout.data(), kTimeout.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      end(c);
    }
  }
}

}  // namespace tamsel
