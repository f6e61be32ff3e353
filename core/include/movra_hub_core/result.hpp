#pragma once
// Operations of the core return a value or an error carrying a human-readable text.
#include <expected>
#include <string>

namespace movra_hub_core {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace movra_hub_core
