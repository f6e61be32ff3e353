// ai_key_secret and fetch_agents: account data from the running service or the platform.
#include <unordered_map>

#include <movra_hub_core/entity/ai_key/account_ai_key.hpp>
#include <movra_hub_core/entity/ai_key/account_cache.hpp>
#include <movra_hub_core/entity/api_client.hpp>
#include <movra_hub_core/json/value.hpp>

#include "commands_impl.hpp"

namespace movra_hub_gui_lib::commands {

namespace {

namespace json = movra_hub_core::json;
using movra_hub_core::entity::ApiClient;
using movra_hub_core::entity::ai_key::AccountAiKey;

// Holds copies of both texts, so a later change in the store does not touch a request that is
// already under way.
struct Session {
  std::string api_url;
  std::string token;
};

// The platform URL and token from the store: "not signed in" without a token text.
Result<Session> stored_session(const Shell& shell) {
  Result<std::shared_ptr<SettingsStore>> store = shell.open_store();
  if (!store) return movra_hub_core::fail(std::move(store.error()));
  // get_text gives nothing both for an absent key and for a value that is not text, so either case
  // falls back to the built-in URL.
  std::string api_url = (*store)->get_text("api_url").value_or(
      std::string(movra_hub_core::entity::config::default_api_url()));
  std::optional<std::string> token = (*store)->get_text("auth_token");
  // Unlike the URL, the token has no default: without a text there is nothing to send to the
  // platform, and both commands end here before any request is made.
  if (!token) return movra_hub_core::fail(std::string(kNotSignedIn));
  return Session{std::move(api_url), std::move(*token)};
}

// The running service's secret for `id`, refreshed once after a miss; nothing when no service
// runs or it has none (an empty secret counts as none). Holds the service lock throughout.
boost::asio::awaitable<std::optional<std::string>> secret_from_service(Shell& shell,
                                                                       std::uint64_t id) {
  AppState& state = shell.state();
  // The guard lives until this coroutine returns, so it spans the refresh as well. A stop has to
  // wait for it and cannot empty the slot between the check below and the last use of the service.
  kel_utils::AsyncMutex::Guard guard = co_await state.service_lock.lock();
  if (!state.service) co_return std::nullopt;
  std::optional<std::string> secret = state.service->ai_key_secret(id);
  if (secret && !secret->empty()) co_return secret;
  // What the refresh yields is not looked at; only the second lookup decides. There is no loop, so
  // an id the service does not know costs one refresh per call.
  co_await state.service->refresh();
  secret = state.service->ai_key_secret(id);
  if (secret && !secret->empty()) co_return secret;
  co_return std::nullopt;
}

// The list of a list answer: its "items" array, else its "data" array.
const json::Value* list_of(const json::Value& doc) {
  // The result points into `doc`, which must outlive it. A bare top-level array is not accepted,
  // only an object that wraps the list.
  if (doc.kind() != json::Kind::object) return nullptr;
  // "items" wins when it is an array; otherwise "data" is tried, so {"items":null,"data":[1]}
  // yields [1].
  for (std::string_view name : {"items", "data"}) {
    const json::Value* found = nullptr;
    // The loop does not stop at the first match, so the last of several members with one name is
    // taken.
    for (const json::Member& m : doc.members())
      if (m.key == name) found = &m.value;
    if (found && found->kind() == json::Kind::array) return found;
  }
  return nullptr;
}

// One text for both lists of fetch_agents, used when the answer was read as JSON but list_of finds
// no array in it.
std::string list_mismatch() {
  return std::string(movra_hub_core::entity::api_client::kDecodeError) + ": " +
         std::string(movra_hub_core::entity::api_client::kListResponseMismatch);
}

}  // namespace

// Appends `v` to `out` as compact JSON, calling itself for nested values. Members are written in
// the order members() gives them, without sorting or merging, which a pass through a
// nlohmann::json object would not keep.
void write_as_received(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: out += "null"; return;
    case json::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case json::Kind::negative: out += std::to_string(v.as_negative()); return;
    case json::Kind::unsigned_integer: out += std::to_string(v.as_unsigned()); return;
    // A floating number is copied as its text, never through a double, so "1.50" stays "1.50" and
    // long fractions lose no digits.
    case json::Kind::floating: out += v.text(); return;
    case json::Kind::string:
      // dump adds the quotes and escapes. The replace handler matters: with the default one, bytes
      // that are not UTF-8 would throw, while here they become U+FFFD.
      out +=
          nlohmann::json(v.text()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    case json::Kind::array: {
      out += '[';
      bool first = true;
      for (const json::Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        write_as_received(out, item);
      }
      out += ']';
      return;
    }
    case json::Kind::object: {
      out += '{';
      bool first = true;
      for (const json::Member& m : v.members()) {
        if (!first) out += ',';
        first = false;
        out += nlohmann::json(m.key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ':';
        write_as_received(out, m.value);
      }
      out += '}';
      return;
    }
  }
}

// Asks the running service first and the platform only when that gives no secret. The shell
// pointer is held by the coroutine, which keeps the Shell& passed to secret_from_service valid
// across its waits.
Task ai_key_secret(ShellPtr shell, std::uint64_t id) {
  if (id == 0) co_return error_answer("invalid key id");
  if (std::optional<std::string> secret = co_await secret_from_service(*shell, id)) {
    co_return text_answer(*secret);
  }

  // The service lock was released when secret_from_service returned, so a slow platform request
  // does not hold up a start or stop.
  Result<Session> session = stored_session(*shell);
  if (!session) co_return error_answer(std::move(session.error()));
  const ApiClient client(shell->executor(), session->api_url, session->token,
                         shell->options().platform_timeout);
  std::string url = client.base_url() + "/v1/ai-key";
  Result<std::vector<AccountAiKey>> keys =
      co_await movra_hub_core::entity::api_client::get_list_resp<AccountAiKey>(
          client.client(), std::move(url), session->token, client.timeout());
  if (!keys) co_return error_answer(std::move(keys.error()));

  // The later of two records with one id wins.
  const AccountAiKey* found = nullptr;
  for (const AccountAiKey& key : *keys) {
    if (key.id == id) found = &key;
  }
  if (found == nullptr) co_return error_answer("key not found");
  // Uses the same pass phrase as the services this shell starts. A record without a secret goes in
  // as an empty text, and an empty result is answered like an unknown key.
  std::string secret = movra_hub_core::entity::ai_key::account_cache::decrypt_api_key(
      found->access_secret.value_or(""), shell->options().service.pass_phrase);
  if (secret.empty()) co_return error_answer("key not found");
  co_return text_answer(secret);
}

// Makes two requests, one after the other; the first failure is the answer, and no partial result
// reaches the page.
Task fetch_agents(ShellPtr shell) {
  Result<Session> session = stored_session(*shell);
  if (!session) co_return error_answer(std::move(session.error()));
  const ApiClient client(shell->executor(), session->api_url, session->token,
                         shell->options().platform_timeout);
  // The lists as the platform wrote them: records go to the page untouched, so they are not
  // read into a tree that sorts keys and rounds long numbers.
  auto agents = co_await movra_hub_core::entity::api_client::detail::get_list_document(
      client.client(), client.base_url() + "/v1/agent?page_size=999", session->token,
      client.timeout());
  if (!agents) co_return error_answer(std::move(agents.error()));
  // The pointer refers into `agents`, so that document must stay alive until the output is
  // written, across the wait for the categories.
  const json::Value* agent_list = list_of(*agents);
  if (!agent_list) co_return error_answer(list_mismatch());
  auto categories = co_await movra_hub_core::entity::api_client::detail::get_list_document(
      client.client(), client.base_url() + "/v1/pub/agent-category?page_size=999", session->token,
      client.timeout());
  if (!categories) co_return error_answer(std::move(categories.error()));
  const json::Value* category_list = list_of(*categories);
  if (!category_list) co_return error_answer(list_mismatch());

  // The answer is assembled as text around the two arrays, giving
  // {"agents":[...],"categories":[...]}, and is complete JSON when returned.
  std::string out = "{\"agents\":";
  write_as_received(out, *agent_list);
  out += ",\"categories\":";
  write_as_received(out, *category_list);
  out += "}";
  co_return out;
}

}  // namespace movra_hub_gui_lib::commands
