#pragma once
// Private to the HTTP client: which loop's clients a request takes.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/any_io_executor.hpp>

namespace movra_hub_core::http::detail {

namespace asio = boost::asio;

struct ClientCore;
class TlsContext;

// The cores of one client. Each drives its transfers on its own strand, so one strand does not
// carry every upstream call of the service. When the executor belongs to a pool with loops,
// there is one core per loop, and a request made on a loop takes that loop's core: the transfer,
// its socket events and its reader's wake-ups stay on that thread. Otherwise a request takes the
// least loaded core, the first among equals, so requests one at a time keep to the first core
// and its warm connections. Cores past the first are made when first needed.
struct Lanes {
  explicit Lanes(asio::any_io_executor ex);
  std::shared_ptr<ClientCore> pick();
  std::shared_ptr<ClientCore> core_of(std::size_t lane);

  struct Lane {
    std::once_flag made;
    std::shared_ptr<ClientCore> core;                // set once, under `made`
    std::atomic<const ClientCore*> ready = nullptr;  // `core` once it is set, for pick to read
  };
  asio::any_io_executor executor;
  std::shared_ptr<TlsContext> tls;               // shared by the cores' direct connections
  std::span<const asio::any_io_executor> loops;  // lane i runs on loops[i] when there are any
  std::unique_ptr<Lane[]> lanes;
  std::size_t count = 1;
};

}  // namespace movra_hub_core::http::detail
