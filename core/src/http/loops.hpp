#pragma once
// Private to the HTTP client: what each loop gives the requests made on it, and which loop's a
// request takes.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/any_io_executor.hpp>

#include "http/proxy_env.hpp"

namespace movra_hub_core::http::detail {

namespace asio = boost::asio;

struct CurlDriver;
class H1Pool;
class TlsContext;

// The clients of one loop: the own HTTP/1.1 client's pool and a curl multi handle, both run on
// the loop's strand, and the proxy settings that choose between them.
struct LoopClients {
  // `on_loop`: the executor's context is run by one thread alone, so it serialises the work by
  // itself and no strand is put around it.
  LoopClients(asio::any_io_executor executor, bool on_loop, std::shared_ptr<TlsContext> tls);
  ~LoopClients();
  LoopClients(const LoopClients&) = delete;
  LoopClients& operator=(const LoopClients&) = delete;

  // Runs the handlers of both one at a time: a strand, or the loop.
  const asio::any_io_executor strand;
  const ProxyEnv proxy;
  // Kept-alive connections of the own client; on `strand` only.
  const std::unique_ptr<H1Pool> h1;
  const std::shared_ptr<CurlDriver> curl;
};

// The loops of one client. Each drives its transfers on its own strand, so one strand does not
// carry every upstream call of the service. When the executor belongs to a pool with loops,
// there is one lane per loop, and a request made on a loop takes that loop's clients: the
// transfer, its socket events and its reader's wake-ups stay on that thread. Otherwise a request
// takes the least loaded lane, the first among equals, so requests one at a time keep to the
// first lane and its warm connections. Lanes past the first are made when first needed.
struct Lanes {
  explicit Lanes(asio::any_io_executor ex);
  std::shared_ptr<LoopClients> pick();
  std::shared_ptr<LoopClients> clients_of(std::size_t lane);

  struct Lane {
    std::once_flag made;
    std::shared_ptr<LoopClients> clients;             // set once, under `made`
    std::atomic<const LoopClients*> ready = nullptr;  // `clients` once set, for pick to read
  };
  asio::any_io_executor executor;
  std::shared_ptr<TlsContext> tls;               // shared by the lanes' own connections
  std::span<const asio::any_io_executor> loops;  // lane i runs on loops[i] when there are any
  std::unique_ptr<Lane[]> lanes;
  std::size_t count = 1;
};

}  // namespace movra_hub_core::http::detail
