#pragma once
// The platform API client and the records that travel over it.
//
// Every call under a session carries `mov-auth` (the session token) and `mov-client` "hub";
// the sign-in carries `mov-client` only. Nothing here logs, and no error text holds the
// token. Error texts callers rely on:
//   "UNAUTHORIZED: {body}"                 get_json on 401 only (the session is gone)
//   "Request failed (HTTP {status}): {body}" other failures of get_json, and every failure
//                                           status of the list calls, 401 included
//   "Sign-in failed (HTTP {status}): {body}"
//   "error decoding response body"          a 2xx list or sign-in answer that does not read
// where {status} is the number and its standard reason phrase ("404 Not Found",
// "599 <unknown status code>") and {body} the answer decoded by its charset (empty when it
// could not be read). Transport failures and time-outs carry the HTTP client's text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <kel_utils/ttl_cache.hpp>
#include <nlohmann/json.hpp>

#include "movra_hub_core/entity/ai_key/account_info.hpp"
#include "movra_hub_core/http/client.hpp"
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

inline constexpr std::string_view kDecodeError = "error decoding response body";

// The limit on each whole platform request: connecting, sending, waiting and reading.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(15);

namespace detail {
// GETs `url` with the session headers; on 2xx the body parsed as JSON (a parse failure gives
// kDecodeError followed by ": " and the reader's text), otherwise "Request failed (HTTP {}): {}".
boost::asio::awaitable<Result<json::Value>> get_list_document(
    http::Client client, std::string url, std::string token,
    std::optional<std::chrono::milliseconds> timeout);
}  // namespace detail

// GETs a complete URL with the session headers and reads the answer as a list of T
// (see read_list_response); a body that is no such list gives kDecodeError with its cause after
// ": ". Bounded only by `timeout` when given.
template <class T = nlohmann::json>
boost::asio::awaitable<Result<std::vector<T>>> get_list_resp(
    http::Client client, std::string url, std::string token,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  Result<json::Value> doc = co_await detail::get_list_document(std::move(client), std::move(url),
                                                               std::move(token), timeout);
  if (!doc) co_return fail(std::move(doc.error()));
  Result<std::vector<T>> list = read_list_response<T>(*doc);
  if (!list) co_return fail(std::string(kDecodeError) + ": " + list.error());
  co_return list;
}

// A client of the platform API for one task: built, used and dropped. The coroutines borrow
// the ApiClient, which must outlive them.
class ApiClient {
 public:
  // Builds its own HTTP client on `executor`. Every trailing "/" of `base_url` is removed.
  // `timeout` bounds each whole request; tests shorten it.
  ApiClient(boost::asio::any_io_executor executor, std::string_view base_url, std::string token,
            std::chrono::milliseconds timeout = kRequestTimeout);

  const std::string& base_url() const { return base_url_; }
  // For exchanges built by callers (they set timeout() on their requests).
  const http::Client& client() const { return client_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // `mov-auth` with the token and `mov-client` "hub".
  http::Headers session_headers() const;

  // GET base URL + `path` (nothing inserted between them): the body as a JSON value, object
  // members in key order; a 2xx body that is not JSON (an empty one included) gives the JSON
  // reader's error.
  boost::asio::awaitable<Result<nlohmann::json>> get_json(std::string path) const;

  // get_list_resp on base URL + `path` + ("&" when `path` holds "?", else "?") +
  // "page_size=999".
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> get_list(std::string path) const;

  // The account's agents: get_list_resp on "{base}/v1/agent?page_size=999".
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> fetch_agents() const;

  // PUT "{base}/v1/sign" with the request as JSON and without `mov-auth`.
  boost::asio::awaitable<Result<AuthResponse>> sign_in(SignInRequest request) const;

 private:
  std::string base_url_;
  std::string token_;
  std::chrono::milliseconds timeout_;
  http::Client client_;
};

}  // namespace movra_hub_core::entity::api_client

namespace movra_hub_core::entity {
using api_client::ApiClient;
using api_client::AuthResponse;
using api_client::DecryptAiKeyResp;
using api_client::SignInRequest;
}  // namespace movra_hub_core::entity

// The agent-credential cache holds exchange answers as a length prefix and the record's own
// compact JSON (members in declared order), read back by the record's reader.
template <>
struct kel_utils::CacheValue<movra_hub_core::entity::api_client::DecryptAiKeyResp> {
  using Resp = movra_hub_core::entity::api_client::DecryptAiKeyResp;
  static std::expected<std::string, std::string> encode(const Resp& value);
  static std::expected<Resp, std::string> decode(std::string_view bytes);
};
