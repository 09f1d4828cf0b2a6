// Ends file replies whose file can no longer give the bytes promised.
//
// A file body goes out with sendfile (zero-copy), its length fixed by fstat
// when the reply was made. If the file then yields fewer bytes (truncated
// while it is sent, or a file that lies about its size: sysfs gives every
// attribute 4096, a FUSE or NFS file may have a stale size), sendfile returns
// 0 at the early end of file, and libmicrohttpd 0.9.75 retries at once, for
// ever: the connection's thread spins at full CPU and holds the descriptor,
// its place and the client, which waits for bytes that never come. No option
// of libmicrohttpd turns that 0 into an error.
//
// So each file reply in flight is watched: every `period` a watcher thread
// checks that the file still holds the last byte promised (fstat, then a
// one-byte pread, on a duplicate of the descriptor: a check never touches a
// descriptor the reply may be closing). When it does not, the connection's
// socket is shut down, so the next sendfile fails and libmicrohttpd closes
// the connection: the client sees a short body and a close, the thread and
// the descriptor are freed, and at most `period` of CPU is spent spinning.
// One warning line names the file.
//
// The checks run on a thread of their own, outside any lock the server's
// threads take, so a file on a hung network share delays only them.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/server.h"

namespace tamsel {

class file_watch {
 public:
  struct entry;
  using handle = std::shared_ptr<entry>;

  // `log` (may be nullptr) gets the warning line of a reply cut short.
  file_watch(std::chrono::milliseconds period, http_log_function log);
  ~file_watch();  // stops the watcher
  file_watch(const file_watch&) = delete;
  file_watch& operator=(const file_watch&) = delete;

  // Watches a reply on `socket` that promises the bytes of `file` up to
  // offset `end` (exclusive). `socket` must stay open until `stop`; `file`
  // may be closed at any time (a duplicate is kept). nullptr when nothing
  // needs watching (end 0) or no duplicate could be made.
  handle start(int socket, int file, uint64_t end);
  // The reply is over: no more checks, and the duplicate is closed.
  void stop(const handle& h);

 private:
  void watch();

  const std::chrono::milliseconds period_;
  const http_log_function log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool idle_ = false;  // the watcher waits for a first entry
  std::vector<handle> entries_;
  std::thread watcher_;
};

}  // namespace tamsel
