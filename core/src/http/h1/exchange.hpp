#pragma once
// Private to the HTTP client: one request on the own HTTP/1.1 client (plain or TLS), written and
// read by Beast on its loop, with a keep-alive pool per loop and origin. Requests a proxy setting
// applies to, and URLs this client does not take, go through curl.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "http/reader.hpp"
#include "http/url.hpp"

namespace movra_hub_core::http::detail {

struct ClientCore;
struct Connection;

// One request on the own HTTP/1.1 client: what its reader sees and what its exchange runs on.
struct H1Transfer final : Reader {
  H1Transfer(std::shared_ptr<ClientCore> core, Request request, Target target);
  ~H1Transfer() override;

  // Fixed once made.
  const std::shared_ptr<ClientCore> core;  // its loop, its pool; kept while the exchange runs
  Request request;                         // the current hop
  Target target;

  // The loop only.
  Connection* conn = nullptr;                    // the connection in use
  std::optional<asio::steady_timer> wake_timer;  // a held back exchange waits on it
  std::optional<asio::steady_timer> watchdog;
  Clock::time_point started;
  Clock::time_point last_activity;
  bool connecting = false;
  std::optional<std::string> timed_out;  // why the watchdog closed the connection

 private:
  void start() override;
  void wake() override;
  void stop() override;
};

// Starts `t`'s exchange on its core's loop.
void start_h1(const std::shared_ptr<H1Transfer>& t);

}  // namespace movra_hub_core::http::detail
