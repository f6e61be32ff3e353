#pragma once
// The platform API client and the records that travel over it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "movra_hub_core/entity/ai_key/account_info.hpp"
#include "movra_hub_core/json/record.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/result.hpp"

namespace movra_hub_core::entity::api_client {

// The sign-in body (written only).
struct SignInRequest {
  std::string identifier;
  // Kind of identifier, as the sign-in form chooses it.
  std::int32_t type = 0;
  // Left out of the JSON when absent.
  std::optional<std::string> password;
};

void write(json::Writer& w, const SignInRequest& r);
std::string to_json(const SignInRequest& r);

// The platform's sign-in answer.
struct AuthResponse {
  // The session token: a secret, never to be logged.
  std::string token;
  std::int64_t expired_at = 0;
  ai_key::AccountInfo account;

  // Object form (all three required) or an array of 3.
  static Result<AuthResponse> from_json(const json::Value& value);

  bool operator==(const AuthResponse&) const = default;
};

void write(json::Writer& w, const AuthResponse& r);
std::string to_json(const AuthResponse& r);

// The platform's answer to an agent-credential exchange.
struct DecryptAiKeyResp {
  // The real key the credential stands for: a secret.
  std::string real_key;
  std::string agent_id;
  // Unix seconds.
  std::int64_t expire_time = 0;
  std::uint64_t account_id = 0;

  // Object form (all four required) or an array of 4.
  static Result<DecryptAiKeyResp> from_json(const json::Value& value);

  bool operator==(const DecryptAiKeyResp&) const = default;
};

void write(json::Writer& w, const DecryptAiKeyResp& r);
std::string to_json(const DecryptAiKeyResp& r);

inline constexpr std::string_view kListResponseMismatch =
    "data did not match any variant of untagged enum ListResponse";

// The platform's list answer: an object whose `items` is an array of T, else one whose
// `data` is (other keys ignored; `items` wins when both are good). An array whose single
// element is the list counts as the first shape. Anything else fails with
// kListResponseMismatch.
template <class T>
Result<std::vector<T>> read_list_response(const json::Value& value) {
  static const json::RecordSpec items("Items", {"items"});
  static const json::RecordSpec wrapped("Wrapped", {"data"});
  for (const json::RecordSpec* shape : {&items, &wrapped}) {
    json::RecordReader r(value, *shape);
    std::vector<T> list;
    r.required(0, list);
    if (!r.failed()) return list;
  }
  return fail(std::string(kListResponseMismatch));
}

}  // namespace movra_hub_core::entity::api_client

namespace movra_hub_core::entity {
using api_client::AuthResponse;
using api_client::DecryptAiKeyResp;
using api_client::SignInRequest;
}
