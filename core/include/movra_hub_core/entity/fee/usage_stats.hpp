#pragma once
// The counters the status displays show since the start or the last reset; never reported to
// the platform. No lock of its own: ProxyState keeps it behind a mutex.
#include <cstdint>

#include "movra_hub_core/decimal.hpp"

namespace movra_hub_core::entity::fee::usage_stats {

struct UsageStats {
  std::uint64_t request_count = 0;
  std::int64_t started_at = 0;  // Unix seconds of the first counted request; 0 while unset
  Decimal self_fee;             // through the account's own engines
  Decimal partner_fee;          // through unified-billing (partner) providers

  bool operator==(const UsageStats&) const = default;
};

}  // namespace movra_hub_core::entity::fee::usage_stats

namespace movra_hub_core::entity::fee {
using usage_stats::UsageStats;
}
