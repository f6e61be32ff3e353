#pragma once
// A counting semaphore whose permits are taken without waiting: a caller that finds none free
// does something else (the billing-task scanner puts the task back for the next scan).
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace kel_utils {

class Semaphore {
 public:
  // Gives its permit back when destroyed; may outlive the Semaphore it came from.
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
    void release();
    std::shared_ptr<std::atomic<std::size_t>> free_;
  };

  explicit Semaphore(std::size_t permits)
      : free_(std::make_shared<std::atomic<std::size_t>>(permits)) {}

  // A permit when one is free; never waits. Safe from any thread.
  std::optional<Permit> try_acquire();

  std::size_t available() const { return free_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

}  // namespace kel_utils
