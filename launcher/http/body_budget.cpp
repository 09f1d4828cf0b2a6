/*
 * Reserves bytes with a compare-and-swap loop on the shared used count.
 */
#include "http/body_budget.h"

namespace tamsel {

bool body_budget::take(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Comparing against total_ - used cannot overflow; a failed exchange reloads used and checks
    // again.
    if (bytes > total_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace tamsel
