/*
 * Gives each lane one HTTP/1.1 pool and one curl driver and decides which lane a request runs on.
 * A request made on a pool loop stays there; one from elsewhere goes to the least loaded lane, and
 * clients_of builds that lane's clients on first use.
 */
#include "http/loops.hpp"

#include <algorithm>
#include <climits>
#include <thread>

#include "http/curl/driver.hpp"
#include "http/h1/pool.hpp"
#include "kel_utils/io_pool.hpp"

#include <boost/asio/strand.hpp>

namespace movra_hub_core::http::detail {

LoopClients::LoopClients(asio::any_io_executor executor, bool on_loop,
                         std::shared_ptr<TlsContext> tls)
    : strand(on_loop ? std::move(executor) : asio::make_strand(std::move(executor))),
      proxy(ProxyEnv::from_environment()),
      h1(std::make_unique<H1Pool>(strand, std::move(tls))),
      curl(std::make_shared<CurlDriver>(strand, proxy)) {}

LoopClients::~LoopClients() = default;

Lanes::Lanes(asio::any_io_executor ex)
    : executor(std::move(ex)),
      tls(std::make_shared<TlsContext>()),
      loops(kel_utils::IoPool::loops_of(executor)) {
  // hardware_concurrency may report 0, which becomes 1 lane; 64 threads are cut to 8.
  count = loops.empty() ? std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8)
                        : loops.size();
  lanes = std::make_unique<Lane[]>(count);
}

std::shared_ptr<LoopClients> Lanes::pick() {
  if (!loops.empty()) {
    if (const auto here = kel_utils::IoPool::current_loop(executor)) return clients_of(*here);
  }
  std::size_t best = 0;
  int least = INT_MAX;
  // An unmade lane counts as load 0 and ends the search, so a new lane is made only when those
  // before it are busy: loads 2, 1, unmade pick the third.
  for (std::size_t i = 0; i < count && least > 0; ++i) {
    const LoopClients* clients = lanes[i].ready.load(std::memory_order_acquire);
    const int n = clients ? clients->curl->load->load(std::memory_order_relaxed) : 0;
    if (n < least) {
      least = n;
      best = i;
    }
  }
  return clients_of(best);
}

std::shared_ptr<LoopClients> Lanes::clients_of(std::size_t lane) {
  Lane& l = lanes[lane];
  std::call_once(l.made, [&] {
    l.clients = loops.empty() ? std::make_shared<LoopClients>(executor, false, tls)
                              : std::make_shared<LoopClients>(loops[lane], true, tls);
    // Pairs with the acquire load in pick, which reads the pointer without entering call_once.
    l.ready.store(l.clients.get(), std::memory_order_release);
  });
  return l.clients;
}

}  // namespace movra_hub_core::http::detail
