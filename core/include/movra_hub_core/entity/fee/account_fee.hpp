#pragma once
// Fees charged since the platform last accepted a usage report: per access key, per engine,
// and as two totals split by billing kind. No lock of its own: the owner serialises access.
#include <cstdint>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "movra_hub_core/decimal.hpp"
#include "movra_hub_core/entity/config.hpp"

namespace movra_hub_core::entity::fee::account_fee {

struct KeyFee {
  Decimal unify_token;
  Decimal self_token;
  bool operator==(const KeyFee&) const = default;
};

struct AccountFee {
  std::unordered_map<std::uint64_t, KeyFee> keys;
  std::unordered_map<std::uint64_t, Decimal> engines;
  Decimal unify_token;             // through unified-billing providers
  Decimal self_token;              // through the account's own engines
  std::uint64_t date = 0;          // local YYYYMMDD of creation or last report
  std::uint64_t last_sync_at = 0;  // Unix seconds of the last accepted report, 0 for none

  // The largest scale among the charges added to each sum since a report took its copy
  // (begin_report): what is left after that report is made of those charges only, and keeps
  // their scale, not the report's.
  struct Scales {
    std::uint32_t unify_token = 0;
    std::uint32_t self_token = 0;
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> keys;  // unify, self
    std::unordered_map<std::uint64_t, std::uint32_t> engines;
  };
  Scales fresh;

  // Empty, dated today.
  AccountFee();

  // The local date as YYYYMMDD (0 for a date before year 0).
  static std::uint64_t today();
  // The local date of a Unix time, as today() writes it.
  static std::uint64_t local_day(std::int64_t unix_seconds);

  // A charge that would take a sum out of the decimal range is dropped whole, so the
  // totals keep matching the per-key and per-engine sums.
  void add_token(bool unified, const Decimal& amount, std::uint64_t key_id,
                 std::uint64_t engine_id);

  // Due when the unreported total reaches sync_max_used, or (sync_max_sec non-zero) when no
  // report was accepted yet or the last one is sync_max_sec old.
  bool over_sync_limit(const config::Config& config, std::uint64_t now) const;

  // {"date":..,"engines":[{"engine_id":..,"token":".."}],"keys":[{"ai_key_id":..,
  // "self_token":"..","unify_token":".."}],"self_token":"..","unify_token":".."}
  nlohmann::json to_sync_payload() const;

  // Empties the accumulator after an accepted report.
  void reset(std::uint64_t now);

  // The copy a report sends; the charges from here on are the ones left after it.
  AccountFee begin_report();

  // After an accepted report of `sent` (the copy begin_report gave): takes
  // exactly its sums off, so charges recorded while the report was in flight stay for the
  // next one, each sum with the largest scale of its own charges. Entries and totals that reach
  // zero are dropped (a zero total is 0, scale 0); date and last_sync_at are set as by reset.
  void subtract_sent(const AccountFee& sent, std::uint64_t now);
};

}  // namespace movra_hub_core::entity::fee::account_fee

namespace movra_hub_core::entity::fee {
using account_fee::AccountFee;
using account_fee::KeyFee;
}  // namespace movra_hub_core::entity::fee
