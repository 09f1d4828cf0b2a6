// Guards the HTTP server against slow and surplus clients, the two limits
// libmicrohttpd leaves to us:
//  - a request deadline: a request must arrive whole within `request_timeout`
//    of the moment the server started waiting for it. libmicrohttpd's own
//    timeout is an idle timeout, restarted by every byte, so a client that
//    trickles a header a byte at a time (slowloris) would hold its connection,
//    and its server thread, for ever. A watcher thread ends such connections:
//    with 408 when part of a request (its request line) has arrived, silently
//    when none has (an idle keep-alive or preconnected socket, which clients
//    expect to see closed).
//  - a connection cap that idle sockets cannot fill: when a connection
//    arrives with `cap` others open, the connection that has waited longest
//    for a request of its own (an idle keep-alive or preconnected socket, or
//    one still sending its request head) is closed to make room, silently.
//    Only when every other connection is busy with a request (its handler
//    runs or its reply is being sent) is the newcomer answered 503 at its
//    first request. (libmicrohttpd's own limit, set higher as a hard bound,
//    closes surplus connections without a word.)
//
// Thread-safe. The server calls the hooks from its threads; records live from
// `opened` to `closed`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace tamsel {

class connection_guard {
 public:
  struct connection;

  connection_guard(unsigned cap, std::chrono::milliseconds request_timeout);
  ~connection_guard();  // stops the watcher
  connection_guard(const connection_guard&) = delete;
  connection_guard& operator=(const connection_guard&) = delete;

  // A connection on socket `fd` was accepted. The record is the server's
  // handle for the other hooks. With `cap` connections open already, the one
  // idle longest is closed to make room (see above).
  connection* opened(int fd);
  // The connection ends; called before its socket is closed, so the watcher
  // never touches a descriptor number that has been reused.
  void closed(connection* c);

  // Whether the connection may be served: true when no more than `cap`
  // connections are open, counting this one and not counting those closed
  // to make room or cut by the deadline; decided at its first request and
  // kept. An idle connection is closed to make room first, as in `opened`;
  // and libmicrohttpd reports a connection closed only once its listening
  // thread has cleaned it up, a moment after the client saw it close; so a
  // connection beyond the cap waits up to `grace` for such places to free.
  bool admit(connection* c, std::chrono::milliseconds grace);

  // A request line has arrived; the rest of the request is still coming.
  void request_started(connection* c);
  // The whole request is in: no deadline while the handler runs and the reply
  // is sent (libmicrohttpd's idle timeout covers a client that stops reading).
  void request_arrived(connection* c);
  // The reply was sent: the deadline for the next request starts now.
  void request_done(connection* c);

 private:
  void watch();
  // Ends the connection, other than `keep`, that has waited longest for a
  // request; false when every other one is busy with a request. Under mutex_.
  bool make_room(const connection* keep);
  // Shuts `c`'s socket down (its server thread then closes it). Under mutex_.
  void end(connection* c);

  const unsigned cap_;
  const std::chrono::milliseconds request_timeout_;
  std::mutex mutex_;
  std::condition_variable wake_;         // the watcher: stop
  std::condition_variable place_freed_;  // admit: a connection closed
  bool stopping_ = false;
  unsigned open_count_ = 0;  // reported open and not yet reported closed
  unsigned live_count_ = 0;  // of those, not yet ended by the guard
  std::unordered_set<connection*> connections_;
  std::thread watcher_;
};

}  // namespace tamsel
