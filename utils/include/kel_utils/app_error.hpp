#pragma once
// The utility library's error value: a message that is the whole text of the error, an HTTP-style
// status, an optional JSON detail for the caller and a category.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kel_utils {

enum class ErrorKind : std::uint8_t {
  BadRequest = 7,
  Internal = 8,
};

struct AppError {
  std::string message;
  std::uint16_t code = 500;
  std::optional<nlohmann::json> detail;
  ErrorKind kind = ErrorKind::Internal;

  static AppError bad_request(std::string message);  // 400
  static AppError internal(std::string message);     // 500

  friend bool operator==(const AppError&, const AppError&) = default;
};

}  // namespace kel_utils
