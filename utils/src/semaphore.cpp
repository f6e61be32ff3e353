/*
 * Hands out permits by lowering an atomic count, without ever waiting, and raises it again on
 * release.
 */
#include "kel_utils/semaphore.hpp"

namespace kel_utils {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back first, or its place would be lost.
    release();
    free_ = std::move(other.free_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (free_) {
    free_->fetch_add(1, std::memory_order_release);
    free_.reset();
  }
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::size_t free = free_->load(std::memory_order_relaxed);
  while (free != 0) {
    // A failed exchange reloads free, so the loop tests for zero again.
    if (free_->compare_exchange_weak(free, free - 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return Permit(free_);
    }
  }
  return std::nullopt;
}

}  // namespace kel_utils
