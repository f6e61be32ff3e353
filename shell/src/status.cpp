// get_status, reset_stats, sync_fee and refresh_server.
#include "commands_impl.hpp"

namespace movra_hub_gui_lib::commands {

namespace {

using movra_hub_core::server::mgmt::StatusResponse;

// StatusPayload: keys in this order, started_at null and balance left out while stopped.
std::string status_payload(bool running, const StatusResponse& s) {
  std::string out;
  movra_hub_core::json::Writer w(out);
  w.begin_object()
      .field("running", running)
      .field("proxy_addr", s.proxy_addr)
      .field("request_count", s.request_count)
      .field("self_fee", s.self_fee)
      .field("partner_fee", s.partner_fee)
      .key("started_at");
  // The key is already written at this point, so both branches must supply a value; null keeps the
  // object well formed.
  if (running) {
    w.value(s.started_at);
  } else {
    w.null();
  }
  w.field("key_count", s.key_count)
      .field("engine_count", s.engine_count)
      .field("provider_count", s.provider_count)
      .field("model_count", s.model_count);
  if (running && s.balance) {
    w.key("balance");
    write(w, *s.balance);
  }
  w.end_object();
  return out;
}

}  // namespace

Task get_status(ShellPtr shell) {
  AppState& state = shell->state();
  // Read before waiting for the lock. A call that arrives during the first start sees false here,
  // then waits; by the time it holds the lock the service may exist, yet the answer still says
  // stopped and takes the address from the service's config.
  const bool flag = state.running.load();
  StatusResponse status;
  bool running = false;
  {
    kel_utils::AsyncMutex::Guard guard = co_await state.service_lock.lock();
    if (flag && state.service) {
      status = state.service->status();
      running = true;
    } else if (state.service) {
      status.proxy_addr = state.service->config->copy().proxy_addr_or_default();
    } else {
      // With no service there is no live config, so the address is worked out from the stored
      // settings.
      status.proxy_addr = shell->load_config().proxy_addr_or_default();
    }
  }
  co_return status_payload(running, status);
}

Task reset_stats(ShellPtr shell) {
  AppState& state = shell->state();
  kel_utils::AsyncMutex::Guard guard = co_await state.service_lock.lock();
  if (!state.service) co_return error_answer(std::string(kServiceNotStarted));
  co_return text_answer(state.service->reset_stats().message);
}

Task sync_fee(ShellPtr shell) {
  AppState& state = shell->state();
  {
    kel_utils::AsyncMutex::Guard guard = co_await state.service_lock.lock();
    // Without a service there is nothing to send, and the answer is the same "synced".
    if (state.service) co_await state.service->sync_fee(true);
  }
  co_return text_answer("synced");
}

// Holds the service lock only while it makes sure the service runs; the refresh runs without it.
Task refresh_server(ShellPtr shell) {
  // Returns its own copy of the service state, which is why the refresh can go on after the lock
  // is released.
  auto service = co_await shell->ensure_service_started();
  if (!service) co_return error_answer(std::move(service.error()));
  movra_hub_core::server::mgmt::GenericResponse refreshed = co_await service->refresh();
  // A second kind of failure: the service runs, but the refresh reports its error through a flag
  // and a message.
  if (!refreshed.success) co_return error_answer(std::move(refreshed.message));
  co_return text_answer(refreshed.message);
}

}  // namespace movra_hub_gui_lib::commands
