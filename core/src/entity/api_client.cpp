/*
 * Talks to the platform's HTTP API: it signs in, and it fetches JSON documents and lists under a
 * session token. A request is filled in, sent through the client and judged by transport error
 * first, then by status, then by whether the body parses, and failures come back as error texts in
 * the Result. The sign-in and key-decrypt answers are read and written through one field table
 * each, and the cache codec stores the decrypt answer as its table's text behind a length prefix.
 * An ApiClient keeps the base URL, token and timeout it was built with; sign_in returns a new
 * token without storing it.
 */
#include "movra_hub_core/entity/api_client.hpp"

#include <fmt/format.h>

#include "movra_hub_core/http/text.hpp"

namespace movra_hub_core::entity::api_client {

// Written by hand: an absent password is left out of the object, where a table writes null.
void write(json::Writer& w, const SignInRequest& r) {
  w.begin_object().field("identifier", r.identifier).field("type", r.type);
  if (r.password) w.field("password", *r.password);
  w.end_object();
}

std::string to_json(const SignInRequest& r) { return json::to_text(r); }

// The platform's field order for both answers: their array forms hold the fields at these
// positions, and every field is required (an answer without one is not a sign-in).
constexpr auto kAuthResponse =
    json::record<AuthResponse>("AuthResponse", json::required("token", &AuthResponse::token),
                               json::required("expired_at", &AuthResponse::expired_at),
                               json::required("account", &AuthResponse::account));

// Also the agent-credential cache's value (CacheValue below): the cache holds the text this
// table writes and reads it back through the same table.
constexpr auto kDecryptAiKeyResp = json::record<DecryptAiKeyResp>(
    "DecryptAiKeyResp", json::required("real_key", &DecryptAiKeyResp::real_key),
    json::required("agent_id", &DecryptAiKeyResp::agent_id),
    json::required("expire_time", &DecryptAiKeyResp::expire_time),
    json::required("account_id", &DecryptAiKeyResp::account_id));

Result<AuthResponse> AuthResponse::from_json(const json::Value& value) {
  return kAuthResponse.read(value);
}

void write(json::Writer& w, const AuthResponse& r) { kAuthResponse.write(w, r); }

std::string to_json(const AuthResponse& r) { return kAuthResponse.to_text(r); }

Result<DecryptAiKeyResp> DecryptAiKeyResp::from_json(const json::Value& value) {
  return kDecryptAiKeyResp.read(value);
}

void write(json::Writer& w, const DecryptAiKeyResp& r) { kDecryptAiKeyResp.write(w, r); }

// real_key is one of the table's fields, so this text, and the cache entry encode makes from it,
// holds the key itself. Keep it out of logs.
std::string to_json(const DecryptAiKeyResp& r) { return kDecryptAiKeyResp.to_text(r); }

}  // namespace movra_hub_core::entity::api_client

// The entry is the length of the JSON text followed by the text. The length has to go in first,
// because decode takes the payload through read_length_prefixed before it parses anything. No path
// here returns an error.
std::expected<std::string, std::string> kel_utils::CacheValue<
    movra_hub_core::entity::api_client::DecryptAiKeyResp>::encode(const Resp& value) {
  const std::string text = movra_hub_core::entity::api_client::to_json(value);
  std::string out;
  out.reserve(text.size() + 9);
  append_length_prefix(out, text.size());
  out += text;
  return out;
}

// Undoes encode in reverse order: strip the length prefix, parse the payload, then read the fields
// through the table. A failure at any of the three steps is returned as an error text, so an entry
// lacking a required field such as agent_id gives an error and not a half-filled value.
std::expected<movra_hub_core::entity::api_client::DecryptAiKeyResp, std::string>
kel_utils::CacheValue<movra_hub_core::entity::api_client::DecryptAiKeyResp>::decode(
    std::string_view bytes) {
  auto payload = read_length_prefixed(bytes);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto value = movra_hub_core::json::parse(*payload);
  if (!value) return std::unexpected(std::move(value.error()));
  return Resp::from_json(*value);
}

namespace movra_hub_core::entity::api_client {

namespace {

namespace asio = boost::asio;
using http::decode_body;
using http::status_text;

// Both ends count: 200 and 299 pass, while 199 and 300 fail. A redirect or a 304 that reaches this
// test is therefore a failure.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The rest of the body as text; empty when it cannot be read.
asio::awaitable<std::string> read_text(http::ResponseStream& response) {
  // A read failure is swallowed because the text mostly serves error messages: the caller can
  // still report the status, just with nothing after the colon.
  Result<std::string> body = co_await response.read_all();
  if (!body) co_return std::string();
  co_return decode_body(response.headers(), *body);
}

std::string request_failed(std::uint16_t status, std::string_view body) {
  return fmt::format("Request failed (HTTP {}): {}", status_text(status), body);
}

// The token is sent as it is in its own header, with no scheme word such as "Bearer" before it.
// sign_in does not use this helper, since it has no session yet.
http::Headers session_headers_for(const std::string& token) {
  return {{"mov-auth", token}, {"mov-client", "hub"}};
}

}  // namespace

namespace detail {

// The parameters are taken by value because this is a coroutine: the copies live in its frame, so
// they stay valid across each co_await even if the caller's strings are gone by then.
asio::awaitable<Result<json::Value>> get_list_document(
    http::Client client, std::string url, std::string token,
    std::optional<std::chrono::milliseconds> timeout) {
  http::Request request;
  request.url = std::move(url);
  request.headers = session_headers_for(token);
  request.total_timeout = timeout;
  Result<http::ResponseStream> response = co_await client.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  const std::uint16_t status = response->status();
  // The body of a refused request is read only here, to be quoted in the message. This must come
  // before the read_all below, which takes the body of a successful answer.
  if (!is_success(status)) co_return fail(request_failed(status, co_await read_text(*response)));
  Result<std::string> body = co_await response->read_all();
  if (!body) co_return fail(std::move(body.error()));
  Result<json::Value> doc = json::parse(*body);
  // The decode failure keeps the parser's own text after the common prefix, so the message tells
  // both that the answer was not usable and why.
  if (!doc) co_return fail(fmt::format("{}: {}", kDecodeError, doc.error()));
  co_return doc;
}

}  // namespace detail

// Trailing slashes are cut so that a path starting with "/" can be appended directly: "host/api//"
// becomes "host/api", and adding "/v1/agent" gives "host/api/v1/agent". A path passed to the
// methods must bring its own leading slash, since none is inserted.
ApiClient::ApiClient(boost::asio::any_io_executor executor, std::string_view base_url,
                     std::string token, std::chrono::milliseconds timeout)
    : token_(std::move(token)),
      timeout_(timeout),
      client_(std::move(executor), http::Client::Transports::LibcurlOnly) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

http::Headers ApiClient::session_headers() const { return session_headers_for(token_); }

// Fetches one document and hands it over as an nlohmann tree. Unlike the list calls it marks a 401
// with its own prefix, so a caller can tell a rejected session from other failed requests.
asio::awaitable<Result<nlohmann::json>> ApiClient::get_json(std::string path) const {
  http::Request request;
  request.url = base_url_ + path;
  request.headers = session_headers();
  request.total_timeout = timeout_;
  Result<http::ResponseStream> response = co_await client_.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  // Read before the status is looked at, because both failure messages below quote the body and
  // the success path parses the same text.
  const std::string body = co_await read_text(*response);
  const std::uint16_t status = response->status();
  // Must stay ahead of the general status test, which would otherwise report a 401 in the "Request
  // failed" form.
  if (status == 401) co_return fail("UNAUTHORIZED: " + body);
  if (!is_success(status)) co_return fail(request_failed(status, body));
  Result<json::Value> doc = json::parse(body);
  if (!doc) co_return fail(std::move(doc.error()));
  co_return json::to_nlohmann(*doc);
}

asio::awaitable<Result<std::vector<nlohmann::json>>> ApiClient::get_list(std::string path) const {
  std::string url = base_url_ + path;
  // Keeps a query the caller already has: "/v1/x" becomes "/v1/x?page_size=999", and "/v1/x?a=1"
  // becomes "/v1/x?a=1&page_size=999". One request is made, and no further page is asked for here.
  url += path.find('?') == std::string::npos ? "?" : "&";
  url += "page_size=999";
  co_return co_await get_list_resp(client_, std::move(url), token_, timeout_);
}

asio::awaitable<Result<std::vector<nlohmann::json>>> ApiClient::fetch_agents() const {
  co_return co_await get_list_resp(client_, base_url_ + "/v1/agent?page_size=999", token_,
                                   timeout_);
}

// Needs no token: the headers leave out mov-auth, and token_ is neither read nor changed. To use
// the session, the caller takes the token from the returned AuthResponse and builds a client with
// it.
asio::awaitable<Result<AuthResponse>> ApiClient::sign_in(SignInRequest sign_in) const {
  http::Request request;
  request.method = "PUT";
  request.url = base_url_ + "/v1/sign";
  request.headers = {{"mov-client", "hub"}, {"Content-Type", "application/json"}};
  request.body = to_json(sign_in);
  request.total_timeout = timeout_;
  Result<http::ResponseStream> response = co_await client_.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  const std::uint16_t status = response->status();
  if (!is_success(status)) {
    co_return fail(fmt::format("Sign-in failed (HTTP {}): {}", status_text(status),
                               co_await read_text(*response)));
  }
  Result<std::string> body = co_await response->read_all();
  if (!body) co_return fail(std::move(body.error()));
  Result<AuthResponse> auth = json::read<AuthResponse>(*body);
  // Covers both a body that is not JSON and one without a required field. The reader's own text is
  // dropped here, unlike in get_list_document.
  if (!auth) co_return fail(std::string(kDecodeError));
  co_return auth;
}

}  // namespace movra_hub_core::entity::api_client
