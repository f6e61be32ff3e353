#pragma once
// What the commands share of the service lifecycle.
#include <functional>
#include <memory>
#include <string>

#include "movra_hub_gui_lib/shell.hpp"

namespace movra_hub_gui_lib {

// Runs Shell::ensure_service_started in a task of its own, without waiting for it; `on_failure`
// gets the error text.
void spawn_service_start(const std::shared_ptr<Shell>& shell,
                         std::function<void(const std::string&)> on_failure);

}  // namespace movra_hub_gui_lib
