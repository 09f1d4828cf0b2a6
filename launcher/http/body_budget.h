// The memory the HTTP server may hold in request bodies, across all
// connections at once. Each request takes what its body needs before it is
// read (the announced Content-Length, or each piece of a chunked body as it
// comes) and gives it back when the request ends; a request that finds too
// little left is refused (503) and its body read and dropped, so the bodies
// held never pass the budget, however many clients stall in mid-upload.
//
// Thread-safe, lock-free.
#pragma once

#include <atomic>
#include <cstddef>

namespace tamsel {

class body_budget {
 public:
  explicit body_budget(size_t bytes) : total_(bytes) {}
  body_budget(const body_budget&) = delete;
  body_budget& operator=(const body_budget&) = delete;

  // Takes `bytes` from the budget; false (and nothing taken) when fewer are
  // left.
  bool take(size_t bytes);
  // Gives back bytes taken before.
  void give_back(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t total_;
  std::atomic<size_t> used_{0};
};

}  // namespace tamsel
