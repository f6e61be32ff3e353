/*
 * Spreads requests over lanes, each with a ClientCore made on first use, all sharing one TLS
 * context. When the executor belongs to an IoPool there is one lane per loop, and a caller already
 * on a loop stays there; otherwise the least loaded lane is chosen.
 */
#include "http/lanes.hpp"

#include <algorithm>
#include <climits>
#include <thread>

#include "http/curl/driver.hpp"
#include "http/h1/pool.hpp"
#include "kel_utils/io_pool.hpp"

namespace movra_hub_core::http::detail {

Lanes::Lanes(asio::any_io_executor ex)
    : executor(std::move(ex)),
      tls(std::make_shared<TlsContext>()),
      loops(kel_utils::IoPool::loops_of(executor)) {
  // hardware_concurrency() may return 0, hence the lower bound: 0 gives 1 lane, 16 gives 8.
  count = loops.empty() ? std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8)
                        : loops.size();
  lanes = std::make_unique<Lane[]>(count);
}

std::shared_ptr<ClientCore> Lanes::pick() {
  if (!loops.empty()) {
    if (const auto here = kel_utils::IoPool::current_loop(executor)) return core_of(*here);
  }
  std::size_t best = 0;
  int least = INT_MAX;
  for (std::size_t i = 0; i < count && least > 0; ++i) {
    const ClientCore* core = lanes[i].ready.load(std::memory_order_acquire);
    // A lane not made yet counts as load 0. Loads 2, 0, 1 pick lane 1, and the search stops there.
    const int n = core ? core->load->load(std::memory_order_relaxed) : 0;
    if (n < least) {
      least = n;
      best = i;
    }
  }
  return core_of(best);
}

std::shared_ptr<ClientCore> Lanes::core_of(std::size_t lane) {
  Lane& l = lanes[lane];
  std::call_once(l.made, [&] {
    l.core = loops.empty() ? std::make_shared<ClientCore>(executor, false, tls)
                           : std::make_shared<ClientCore>(loops[lane], true, tls);
    // Published after construction, pairing with the acquire load in pick(), which reads it
    // without entering call_once.
    l.ready.store(l.core.get(), std::memory_order_release);
  });
  return l.core;
}

}  // namespace movra_hub_core::http::detail
