/*
 * Carries out the management operations on the shared proxy state: status figures, cache refresh,
 * usage reporting, statistics reset and shutdown. Each mutex guards a short copy or update and is
 * released before network work; only the report lock is held across a send. A usage report moves
 * from a due check to a copy of the amounts, the request, the merge of the answer into the account
 * snapshot, and last the subtraction of what was sent.
 */
#include "movra_hub_core/server/mgmt/state.hpp"

#include <chrono>
#include <mutex>

#include "entity/catalog_lists.hpp"
#include "kel_utils/ascii.hpp"
#include "movra_hub_core/http/text.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_hub_core/server/routes/gate/utils/upstream.hpp"

namespace movra_hub_core::server::mgmt::state {

constexpr std::string_view kLogTarget = "movra_hub_core::server::mgmt::state";

namespace {

namespace asio = boost::asio;
using entity::fee::AccountFee;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

using entity::catalog_lists::member;

// A non-negative JSON integer, else 0.
std::uint64_t count_or_zero(const json::Value* v) {
  return v != nullptr && v->kind() == json::Kind::unsigned_integer ? v->as_unsigned() : 0;
}

// A string read as a plain decimal, a number through its double value; 0 otherwise.
Decimal amount_or_zero(const json::Value* v) {
  if (v == nullptr) return Decimal();
  // Starts out as an error, so that kinds without a case of their own, such as null or an array,
  // end as zero.
  Result<Decimal> d = fail("");
  switch (v->kind()) {
    case json::Kind::string: d = Decimal::parse(v->text()); break;
    case json::Kind::unsigned_integer:
      // A double holds integers exactly only up to 2^53, so larger counts may be rounded.
      d = Decimal::from_double(static_cast<double>(v->as_unsigned()));
      break;
    case json::Kind::negative:
      d = Decimal::from_double(static_cast<double>(v->as_negative()));
      break;
    case json::Kind::floating: d = Decimal::from_double(v->as_double()); break;
    default: break;
  }
  return d ? *d : Decimal();
}

GenericResponse ok(std::string message) { return GenericResponse{true, std::move(message)}; }

}  // namespace

// An absent value gives None, while a"b gives Some("a\"b"). Bytes from 0x80 up are copied
// unchanged, which keeps UTF-8 text intact.
std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and pass
    // for control characters.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          out += c;
        }
    }
  }
  return out + "\")";
}

// Key figures and balance are applied independently, so a missing or unusable part leaves the
// other in effect. Without "data" the account stays as it was.
void apply_usage_answer(entity::ai_key::AccountCache& account, const json::Value& answer) {
  const json::Value* data = member(answer, "data");
  if (data == nullptr) return;
  if (const json::Value* keys = member(*data, "keys");
      keys != nullptr && keys->kind() == json::Kind::array) {
    for (const json::Value& item : keys->items()) {
      const std::uint64_t id = count_or_zero(member(item, "ai_key_id"));
      const Decimal month_used = amount_or_zero(member(item, "month_used"));
      const std::uint64_t month_at = count_or_zero(member(item, "month_at"));
      // Keyed by real key: every entry of that key id is visited.
      for (auto& [real_key, info] : account.key_infos) {
        if (info.ai_key_id != id) continue;
        // A figure the item leaves out arrives here as zero and overwrites the old one.
        info.month_used = month_used;
        info.month_at = month_at;
      }
    }
  }
  if (const json::Value* balance = member(*data, "balance");
      balance != nullptr && !balance->is_null()) {
    // A balance that cannot be read keeps the previous one.
    if (Result<entity::ai_key::Balance> read = entity::ai_key::Balance::from_json(*balance)) {
      account.balance = std::move(*read);
    }
  }
}

// The two locks are taken one after the other, never together, so the usage figures and the
// addresses may stem from slightly different moments.
StatusResponse MgmtApiState::status() const {
  StatusResponse out;
  {
    std::lock_guard lock(proxy.usage_stats->mutex);
    const auto& stats = proxy.usage_stats->value;
    out.request_count = stats.request_count;
    out.started_at = stats.started_at;
    out.self_fee = stats.self_fee;
    out.partner_fee = stats.partner_fee;
  }
  {
    std::shared_lock lock(config->mutex);
    out.proxy_addr = config->value.proxy_addr_or_default();
    out.api_url = config->value.api_url;
  }
  // Read once, so that the balance and all the counts come from the same pair.
  const auto pair = proxy.snapshots->read();
  out.balance = pair->account_cache->balance;
  out.key_count = pair->account_cache->engines_by_key.size();
  out.engine_count = pair->account_cache->engine_count;
  out.provider_count = pair->platform_data->providers.size();
  out.model_count = pair->platform_data->models.size();
  return out;
}

asio::awaitable<GenericResponse> MgmtApiState::refresh() const {
  // A member coroutine keeps only the `this` pointer in its frame. The copy lets the work go on if
  // the original object is gone by the time it resumes.
  const MgmtApiState self = *this;
  Result<void> done = co_await self.proxy.refresh(self.config->copy());
  if (!done) co_return GenericResponse{false, "Refresh failed: " + done.error()};
  co_return ok("Caches refreshed");
}

asio::awaitable<void> MgmtApiState::sync_fee(bool force) const {
  const MgmtApiState self = *this;
  co_await self.sync_fee_within(force, self.control->report_timeout);
}

// Stays silent when both amounts are zero. The payload is rendered under the lock and logged after
// its release.
void MgmtApiState::warn_unreported(std::string_view when) const {
  std::string amounts;
  {
    std::lock_guard lock(proxy.account_fee->mutex);
    const AccountFee& f = proxy.account_fee->value;
    if (f.unify_token.is_zero() && f.self_token.is_zero()) return;
    amounts = json::dump(f.to_sync_payload());
  }
  MOVRA_WARN("Usage not reported {}: {}", when, amounts);
}

// No failure path reaches subtract_sent at the end, so amounts that were not delivered are not
// deducted here. The bound limits the request itself, not the wait for an earlier report.
asio::awaitable<void> MgmtApiState::sync_fee_within(bool force,
                                                    std::chrono::milliseconds bound) const {
  const MgmtApiState self = *this;
  auto& fee = *self.proxy.account_fee;
  // One report at a time: whoever waited here sees what the report before it left behind.
  auto report = co_await self.control->report.lock();
  // Read after the wait for the report lock, so a long queue does not make it stale. The same
  // instant serves the limit check and the final subtraction.
  const std::uint64_t now = now_seconds();
  {
    std::shared_lock config_lock(self.config->mutex);
    // Configuration first, fee second: code that needs both locks must keep this order to rule out
    // a deadlock.
    std::lock_guard fee_lock(fee.mutex);
    const AccountFee& f = fee.value;
    const bool has_usage = !f.unify_token.is_zero() || !f.self_token.is_zero();
    // Force skips the date and limit tests but not the usage test: with both amounts at zero
    // nothing is sent, forced or not.
    const bool due = has_usage && (f.date != AccountFee::today() || force ||
                                   f.over_sync_limit(self.config->value, now));
    if (!due) co_return;
    MOVRA_DEBUG("sync_fee: triggered unify={} self={} last_sync_at={}", f.unify_token.to_string(),
                f.self_token.to_string(), f.last_sync_at);
  }
  std::string base;
  std::optional<std::string> token;
  {
    std::shared_lock lock(self.config->mutex);
    base = self.config->value.api_url_or_default();
    token = self.config->value.auth_token;
  }
  // Leaves before begin_report, so without a token the fee record is not touched.
  if (!token) co_return;
  AccountFee sent;
  {
    std::lock_guard lock(fee.mutex);
    // This copy feeds both the payload and the later subtraction. Usage added while the request is
    // under way is in neither.
    sent = fee.value.begin_report();
  }
  const nlohmann::json payload = sent.to_sync_payload();

  while (base.ends_with('/')) base.pop_back();
  if (!kel_utils::is_visible_ascii(*token)) {
    MOVRA_WARN("Fee sync failed: {}", "failed to parse header value");
    co_return;
  }
  http::Request request;
  request.method = "POST";
  request.url = base + "/v1/usage";
  request.headers = {
      {"mov-auth", *token}, {"mov-client", "hub"}, {"Content-Type", "application/json"}};
  request.body = json::dump(payload);
  // A caller may have used up its time already; a zero or negative bound ends here instead of
  // becoming the request's timeout.
  if (bound <= std::chrono::milliseconds(0)) {
    MOVRA_WARN("Fee sync failed: {}", "no time left to send the report");
    co_return;
  }
  request.total_timeout = bound;
  // A platform call: libcurl's transport, which honours the proxy settings (the shared client
  // takes upstreams straight to their origin).
  const http::Client platform(self.proxy.http_client.executor(),
                              http::Client::Transports::LibcurlOnly);
  Result<http::ResponseStream> answer = co_await platform.send(std::move(request));
  if (!answer) {
    // The transport's error text is masked before logging, in case it repeats the token.
    MOVRA_WARN("Fee sync failed: {}", routes::gate::utils::mask_secret(answer.error(), *token));
    co_return;
  }
  if (answer->status() < 200 || answer->status() > 299) {
    MOVRA_WARN("Fee sync failed: HTTP {}", http::status_text(answer->status()));
    co_return;
  }
  MOVRA_INFO("Fee sync ok (unify={} self={})", json::dump(payload.at("unify_token")),
             json::dump(payload.at("self_token")));
  // The 2xx status alone counts as delivery. If the body cannot be read or parsed, the account
  // update is skipped but the sent amounts are still subtracted; otherwise they would be reported
  // twice.
  if (Result<std::string> body = co_await answer->read_all()) {
    if (Result<json::Value> doc = json::parse(*body)) {
      self.proxy.snapshots->update_account(
          [&](entity::ai_key::AccountCache& account) { apply_usage_answer(account, *doc); });
    }
  }
  std::lock_guard lock(fee.mutex);
  fee.value.subtract_sent(sent, now);
}

// Clears the running statistics only; the amounts waiting in account_fee for a report are left
// alone.
GenericResponse MgmtApiState::reset_stats() const {
  std::lock_guard lock(proxy.usage_stats->mutex);
  proxy.usage_stats->value = entity::fee::UsageStats{};
  return ok("Usage stats reset");
}

// Composes its text from the configuration held in memory, under a shared lock so the three values
// match.
GenericResponse MgmtApiState::reload_config() const {
  std::shared_lock lock(config->mutex);
  const entity::Config& c = config->value;
  return ok(fmt::format("Config reloaded (proxy={}, mgmt={}, upstream={})",
                        c.proxy_addr_or_default(), c.mgmt_addr_or_default(),
                        debug_text(c.api_url)));
}

// Returns as soon as the stop is requested, without waiting for it to take effect. The reason
// appears only in the reply text.
GenericResponse MgmtApiState::shutdown(std::optional<std::string> reason) const {
  control->shutdown.request_stop();
  return ok("Shutdown signal " + debug_text(reason) + " sent");
}

// Returns a copy, because the snapshot pair is held only for the length of this call.
std::optional<std::string> MgmtApiState::ai_key_secret(std::uint64_t id) const {
  const auto pair = proxy.snapshots->read();
  const auto& secrets = pair->account_cache->key_secrets;
  if (auto it = secrets.find(id); it != secrets.end()) return it->second;
  return std::nullopt;
}

asio::awaitable<bool> MgmtApiState::wait_stopped(std::chrono::milliseconds bound) const {
  // Own copy of the handle, so nothing is reached through `this` once the coroutine has been
  // suspended.
  const auto control_copy = control;
  co_return !co_await control_copy->stopped.sleep_for(bound);
}

}  // namespace movra_hub_core::server::mgmt::state
