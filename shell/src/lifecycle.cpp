// start_server, stop_server and exit_app.
#include "commands_impl.hpp"

namespace movra_hub_gui_lib::commands {

namespace asio = boost::asio;

Task start_server(ShellPtr shell) {
  auto started = co_await shell->ensure_service_started();
  if (!started) co_return error_answer(std::move(started.error()));
  co_return text_answer("service started");
}

// Reports before the listeners are told to stop; the slot is empty from the start, so every
// command that waited for the lock finds no service.
Task stop_server(ShellPtr shell) {
  AppState& state = shell->state();
  kel_utils::AsyncMutex::Guard guard = co_await state.service_lock.lock();
  std::optional<movra_hub_core::server::mgmt::MgmtApiState> service = std::move(state.service);
  state.service.reset();
  if (!service) co_return error_answer(std::string(kServiceNotStarted));
  co_await service->sync_fee(true);
  std::string message = service->shutdown("GUI stop").message;
  state.running.store(false);
  service.reset();
  co_return text_answer(message);
}

Task exit_app(ShellPtr shell) {
  shell->host().request_exit();
  co_return null_answer();
}

}  // namespace movra_hub_gui_lib::commands
