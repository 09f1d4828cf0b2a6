// Waiting for something that happens in another thread or process: a test
// asks again and again, a little apart, until it holds or time runs out.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace tamsel::test {

// Calls `holds` until it returns true (then true) or `timeout` has passed
// (then false), sleeping `interval` between calls. It is called at least
// once, and once more at the deadline, so a zero timeout asks exactly once.
template <typename Predicate>
bool eventually(Predicate&& holds, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (holds()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
  }
}

}  // namespace tamsel::test
