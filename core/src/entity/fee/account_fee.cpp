/*
 * Adds up charges per account until they are reported, in total and split by key and by engine,
 * with unified and self amounts kept apart. Charges enter through add_token, and over_sync_limit
 * tells when a report is due. For a report, begin_report takes a copy, to_sync_payload turns a
 * state into JSON, and subtract_sent removes exactly the copy's amounts once they are delivered.
 * Charges that arrive in between therefore stay for the next report.
 */
#include "movra_hub_core/entity/fee/account_fee.hpp"

#include <charconv>
#include <algorithm>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace movra_hub_core::entity::fee::account_fee {

AccountFee::AccountFee() : date(today()) {}

// Gives the calendar day in the process's local time zone as one number: 7 March 2024 is 20240307.
// Failure is reported as 0, which no real date produces.
std::uint64_t AccountFee::local_day(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. A negative year is
  // refused because its minus sign would not parse as an unsigned number.
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 0) return 0;
  const std::string text = fmt::format("{:04}{:02}{:02}", year, tm.tm_mon + 1, tm.tm_mday);
  std::uint64_t day = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), day);
  return ec == std::errc{} && end == text.data() + text.size() ? day : 0;
}

std::uint64_t AccountFee::today() {
  return local_day(static_cast<std::int64_t>(std::time(nullptr)));
}

void AccountFee::add_token(bool unified, const Decimal& amount, std::uint64_t key_id,
                           std::uint64_t engine_id) {
  // All three sums are worked out before anything is stored, so a charge dropped for
  // overflow leaves no trace (not even an empty key or engine entry in the next report).
  Decimal& total = unified ? unify_token : self_token;
  // Looked up with find, as operator[] would create the entry before it is known that the charge
  // fits.
  const auto key_it = keys.find(key_id);
  const auto engine_it = engines.find(engine_id);
  const Decimal no_sum;
  const Decimal& key_sum = key_it == keys.end() ? no_sum
                           : unified            ? key_it->second.unify_token
                                                : key_it->second.self_token;
  const Decimal& engine_sum = engine_it == engines.end() ? no_sum : engine_it->second;
  Result<Decimal> t = total.checked_add(amount);
  Result<Decimal> k = key_sum.checked_add(amount);
  Result<Decimal> e = engine_sum.checked_add(amount);
  // From here on the sums are known to be valid, so the total, the key and the engine change
  // together or not at all.
  if (!t || !k || !e) return;
  total = *t;
  KeyFee& key = keys[key_id];
  (unified ? key.unify_token : key.self_token) = *k;
  engines[engine_id] = *e;
  // fresh records the most decimal places seen among charges since the last begin_report: after
  // 0.5 and 0.25 it is 2. subtract_sent uses it to write the remainder without zeros left over
  // from older, finer amounts.
  const std::uint32_t scale = amount.scale();
  auto raise = [scale](std::uint32_t& s) { s = std::max(s, scale); };
  raise(unified ? fresh.unify_token : fresh.self_token);
  auto& key_scales = fresh.keys[key_id];
  raise(unified ? key_scales.first : key_scales.second);
  raise(fresh.engines[engine_id]);
}

// The amounts stay in place, so a report that fails to arrive loses nothing. Only the scales start
// anew, because they must describe just the charges added after this copy.
AccountFee AccountFee::begin_report() {
  AccountFee copy = *this;
  fresh = Scales{};
  return copy;
}

// The order of the tests matters. The amount limit comes first and applies even when the time
// limit is off (0); a sum that overflows counts as over. With the time limit on, an account that
// was never synced is due at once. With last_sync_at 1000 and sync_max_sec 300, 1299 is not yet
// due and 1300 is.
bool AccountFee::over_sync_limit(const config::Config& config, std::uint64_t now) const {
  Result<Decimal> total = unify_token.checked_add(self_token);
  if (!total || *total >= config.sync_max_used) return true;
  if (config.sync_max_sec == 0) return false;
  if (last_sync_at == 0) return true;
  // A clock that went backwards counts as no time passed; the unsigned subtraction would otherwise
  // wrap to a huge value.
  const std::uint64_t elapsed = now > last_sync_at ? now - last_sync_at : 0;
  return elapsed >= config.sync_max_sec;
}

// Amounts are written as strings so that they stay exact decimals and keep their scale. The lists
// start as explicit arrays, so an account without keys or engines sends [] and not null.
nlohmann::json AccountFee::to_sync_payload() const {
  nlohmann::json engine_items = nlohmann::json::array();
  for (const auto& [id, token] : engines) {
    engine_items.push_back({{"engine_id", id}, {"token", token.to_string()}});
  }
  nlohmann::json key_items = nlohmann::json::array();
  for (const auto& [id, fee] : keys) {
    key_items.push_back({{"ai_key_id", id},
                         {"self_token", fee.self_token.to_string()},
                         {"unify_token", fee.unify_token.to_string()}});
  }
  return {{"date", date},
          {"engines", std::move(engine_items)},
          {"keys", std::move(key_items)},
          {"self_token", self_token.to_string()},
          {"unify_token", unify_token.to_string()}};
}

// Drops everything, including charges not yet reported; subtract_sent is the call that keeps them.
void AccountFee::reset(std::uint64_t now) {
  fresh = Scales{};
  unify_token = Decimal{};
  self_token = Decimal{};
  date = today();
  last_sync_at = now;
  keys.clear();
  engines.clear();
}

namespace {

// a - b; a result of zero is 0 with scale 0, as an accumulator that received nothing. What is
// left is the charges added since the report's copy, so it is written at `scale`, their largest,
// when that drops only zeros.
Decimal minus(const Decimal& a, const Decimal& b, std::uint32_t scale) {
  // With d = 0.5000 and scale 2, the last two digits are zeros and the result is 0.50. With 0.5001
  // they are not, so d stays whole: the value itself is never shortened.
  Result<Decimal> d = a.checked_sub(b);
  if (!d || d->is_zero()) return Decimal{};
  if (d->scale() <= scale) return *d;
  std::string text = d->to_string();
  const std::size_t cut = d->scale() - scale;
  if (text.find_first_not_of('0', text.size() - cut) != std::string::npos) return *d;
  text.resize(text.size() - cut);
  // At scale 0 all decimals go and the point is left over: "3.0000" becomes "3." and then "3".
  if (text.ends_with('.')) text.pop_back();
  Result<Decimal> shorter = Decimal::parse(text);
  return shorter ? *shorter : *d;
}

// A missing entry gives zero scales without being inserted, which operator[] would do.
template <class Map, class Key>
auto scale_of(const Map& map, const Key& key) {
  const auto it = map.find(key);
  return it == map.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

// If 5.00 was copied and 1.25 arrived meanwhile, 6.25 goes down to 1.25. sent must be the copy
// from begin_report and not this object, since entries are erased from keys while sent.keys is
// being walked. fresh is left as it is, because the remaining charges are the ones it describes.
void AccountFee::subtract_sent(const AccountFee& sent, std::uint64_t now) {
  unify_token = minus(unify_token, sent.unify_token, fresh.unify_token);
  self_token = minus(self_token, sent.self_token, fresh.self_token);
  for (const auto& [id, fee] : sent.keys) {
    auto it = keys.find(id);
    // An entry that is gone by now, for instance after a reset, has nothing left to subtract from.
    if (it == keys.end()) continue;
    const auto scales = scale_of(fresh.keys, id);
    it->second.unify_token = minus(it->second.unify_token, fee.unify_token, scales.first);
    it->second.self_token = minus(it->second.self_token, fee.self_token, scales.second);
    // Entries with nothing left are removed, so the next report lists only keys with new charges.
    if (it->second.unify_token.is_zero() && it->second.self_token.is_zero()) keys.erase(it);
  }
  for (const auto& [id, token] : sent.engines) {
    auto it = engines.find(id);
    if (it == engines.end()) continue;
    it->second = minus(it->second, token, scale_of(fresh.engines, id));
    if (it->second.is_zero()) engines.erase(it);
  }
  date = today();
  last_sync_at = now;
}

}  // namespace movra_hub_core::entity::fee::account_fee
