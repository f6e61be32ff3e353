// sign_in and restore_session: the session in the settings store and the service brought up to
// date with it.
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <movra_hub_core/entity/ai_key/balance.hpp>
#include <movra_hub_core/entity/api_client.hpp>
#include <movra_hub_core/http/text.hpp>
#include <movra_hub_core/json/record.hpp>
#include <movra_hub_core/json/value.hpp>

#include "commands_impl.hpp"
#include "movra_hub_core/log.hpp"
#include "service.hpp"

namespace movra_hub_gui_lib::commands {

namespace {

constexpr std::string_view kLogTarget = "movra_hub_gui_lib";

namespace asio = boost::asio;
namespace http = movra_hub_core::http;
namespace json = movra_hub_core::json;
using movra_hub_core::entity::ApiClient;
using movra_hub_core::entity::AuthResponse;
using movra_hub_core::entity::SignInRequest;
using movra_hub_core::entity::ai_key::Balance;
using movra_hub_core::server::mgmt::MgmtApiState;

// Refreshes a running service's snapshots in the background; the answer is dropped.
void spawn_refresh(Shell& shell, MgmtApiState service) {
  // The task owns its service state and the token from enter(), so both last until the refresh
  // ends, even if another command empties the service slot meanwhile.
  auto task = [service = std::move(service),
               token = shell.background().enter()]() -> asio::awaitable<void> {
    co_await service.refresh();
  };
  asio::co_spawn(shell.executor(), std::move(task), asio::detached);
}

// GET base URL + `path` with the session, as ApiClient::get_json, answering the body's text once
// it reads as JSON, for values passed on exactly as received.
asio::awaitable<movra_hub_core::Result<std::string>> get_document(const ApiClient& client,
                                                                  std::string path) {
  http::Request request;
  request.url = client.base_url() + path;
  request.headers = client.session_headers();
  request.total_timeout = client.timeout();
  movra_hub_core::Result<http::ResponseStream> response =
      co_await client.client().send(std::move(request));
  if (!response) co_return movra_hub_core::fail(std::move(response.error()));
  movra_hub_core::Result<std::string> raw = co_await response->read_all();
  // A body that could not be read counts as empty, so an error status is still reported as such.
  // With a 2xx status the empty text then fails to parse below.
  const std::string body = raw ? http::decode_body(response->headers(), *raw) : std::string();
  const std::uint16_t status = response->status();
  // restore_session searches for this word to tell a rejected session from other failures, so the
  // two places must change together.
  if (status == 401) co_return movra_hub_core::fail("UNAUTHORIZED: " + body);
  if (status < 200 || status > 299) {
    co_return movra_hub_core::fail(
        fmt::format("Request failed (HTTP {}): {}", http::status_text(status), body));
  }
  // Parsed only as a check. The text itself is returned, which keeps number digits and member
  // order as received.
  if (Result<json::Value> read = json::parse(body); !read) {
    co_return movra_hub_core::fail(std::move(read.error()));
  }
  co_return body;
}

}  // namespace

// Signs in first and touches the store only on success, so a refused sign-in leaves the previous
// session as it was. The new session then goes to the service already held, or a start is spawned
// when there is none. The answer does not wait for that refresh or start, and a failed start is
// only logged.
Task sign_in(ShellPtr shell, SignInArgs args) {
  const ApiClient client(shell->executor(), args.api_url, "", shell->options().platform_timeout);
  // Named before the co_await: g++ 12 destroys an aggregate temporary inside one twice.
  SignInRequest request{args.identifier, args.type, std::move(args.password)};
  Result<AuthResponse> auth = co_await client.sign_in(std::move(request));
  if (!auth) co_return error_answer(std::move(auth.error()));

  Result<std::shared_ptr<SettingsStore>> store = shell->open_store();
  // The platform has accepted the sign-in by now, but without a store to keep it the command still
  // answers with an error.
  if (!store) co_return error_answer(std::move(store.error()));
  (*store)->set("api_url", args.api_url);
  (*store)->set("auth_token", auth->token);
  (*store)->set("expired_at", auth->expired_at);
  // The account in its record's order (id, name, avatar), as the page reads it back.
  const std::string answer = movra_hub_core::entity::api_client::to_json(*auth);
  // With exceptions turned off, bad text gives a discarded value. That is not an object, so the
  // account is then stored as null.
  nlohmann::ordered_json written = nlohmann::ordered_json::parse(answer, nullptr, false);
  (*store)->set_keeping_order("account", written.is_object() && written.contains("account")
                                             ? std::move(written["account"])
                                             : nlohmann::ordered_json(nullptr));

  AppState& state = shell->state();
  // Held while the slot is checked and used, so stop_server cannot empty it in between.
  kel_utils::AsyncMutex::Guard guard = co_await state.service_lock.lock();
  if (state.service) {
    {
      // The three fields change under one lock, so a reader that takes this mutex cannot see the
      // new URL with the old token. The inner scope releases it before the refresh is spawned.
      std::unique_lock lock(state.service->config->mutex);
      state.service->config->value.api_url = args.api_url;
      state.service->config->value.auth_token = auth->token;
      state.service->config->value.expired_at = auth->expired_at;
    }
    spawn_refresh(*shell, *state.service);
  } else {
    // The start takes the same lock.
    guard.unlock();
    spawn_service_start(shell, [](const std::string& error) {
      MOVRA_WARN("Failed to start service after sign-in: {}", error);
    });
  }
  co_return answer;
}

// Asks the platform for the account with the stored token and, if that works, answers token,
// account and balance and spawns a service start. A missing or rejected token answers null, which
// is not an error. Other failures to get the account answer an error and leave the token stored,
// so a later call can try again.
Task restore_session(ShellPtr shell) {
  Result<std::shared_ptr<SettingsStore>> opened = shell->open_store();
  if (!opened) co_return error_answer(std::move(opened.error()));
  SettingsStore& store = **opened;

  std::optional<std::string> token = store.get_text("auth_token");
  if (!token) co_return null_answer();
  const std::string api_url = store.get_text("api_url").value_or(
      std::string(movra_hub_core::entity::config::default_api_url()));
  const ApiClient client(shell->executor(), api_url, *token, shell->options().platform_timeout);

  Result<std::string> account = co_await get_document(client, "/v1/account");
  if (!account) {
    if (account.error().find("UNAUTHORIZED") == std::string::npos) {
      co_return error_answer(std::move(account.error()));
    }
    // Only the token and the account are removed; api_url and the settings stay for the next
    // sign-in.
    store.erase("auth_token");
    store.erase("account");
    co_return null_answer();
  }
  // Stored and answered as the platform sent it, byte for byte.
  const std::string& account_text = *account;
  // set_text checks the text before it changes anything, so on refusal the previous account stays
  // in the store and no service start is spawned.
  if (!store.set_text("account", account_text)) {
    co_return error_answer(
        "The account answer cannot be stored: it is beyond what the settings "
        "store reads back");
  }

  std::optional<Balance> balance;
  {
    AppState& state = shell->state();
    kel_utils::AsyncMutex::Guard guard = co_await state.service_lock.lock();
    if (state.service) {
      // A held service supplies the balance from its cached account, which saves a request to the
      // platform.
      balance = state.service->proxy.snapshots->read()->account_cache->balance;
    } else if (Result<nlohmann::json> answer = co_await client.get_json("/v1/account/balance")) {
      // The answer is written back to text because the record reader is given text. A failed
      // request or read leaves the balance empty without failing the restore.
      Result<Balance> read = movra_hub_core::json::read<Balance>(answer->dump());
      if (read) balance = std::move(*read);
    }
  }
  // Placed after the scope that releases the service lock, since the start takes the same lock. It
  // is spawned even when a service is already held.
  spawn_service_start(shell, [](const std::string& error) {
    MOVRA_WARN("Failed to start service on session restore: {}", error);
  });

  // The account goes to the page as the platform sent it.
  std::string out = "{\"token\":";
  json::append_string(out, *token);
  out += ",\"account\":";
  out += account_text;
  out += ",\"balance\":";
  // With token t, account {"id":1} and no balance, the finished text is
  // {"token":"t","account":{"id":1},"balance":null}.
  if (balance) {
    std::string written;
    json::Writer w(written);
    write(w, *balance);
    out += written;
  } else {
    out += "null";
  }
  out += '}';
  co_return out;
}

}  // namespace movra_hub_gui_lib::commands
