/*
 * Pairs a caller's message with a status, type and code chosen by the named factory, then gives up
 * the finished error through into_response() to become the HTTP answer.
 */
#pragma once
// The gateway's own refusals and failures, answered in the error shape OpenAI-style clients read.
#include <cstdint>
#include <string>

#include "movra_hub_core/http/types.hpp"

namespace movra_hub_core::entity::error {

class GateError {
 public:
  static GateError bad_request(std::string message);  // 400
  static GateError auth(std::string message);         // 401
  static GateError not_found(std::string message);    // 404, code "model_not_found"
  static GateError upstream(std::string message);     // 502

  std::uint16_t status() const { return status_; }
  // The returned reference lives only as long as this error, so read or copy it before
  // into_response(), which needs an rvalue.
  const std::string& message() const { return message_; }
  const std::string& error_type() const { return error_type_; }
  const std::string& code() const { return code_; }

  // Status, "Content-Type: application/json" and
  // {"error":{"code":…,"message":…,"param":null,"type":…}}.
  http::Response into_response() &&;

 private:
  // Private, so outside code cannot combine a status with an unrelated type or code. Neither
  // pointer may be null, since each initialises a std::string.
  GateError(std::uint16_t status, std::string message, const char* error_type, const char* code)
      : status_(status), message_(std::move(message)), error_type_(error_type), code_(code) {}

  std::uint16_t status_;
  std::string message_;
  std::string error_type_;
  std::string code_;
};

}  // namespace movra_hub_core::entity::error

namespace movra_hub_core::entity {
using error::GateError;
}
