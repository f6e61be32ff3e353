#include "movra_hub_core/entity/fee/account_fee.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "movra_hub_core/json/writer.hpp"

namespace {

using movra_hub_core::Decimal;
using movra_hub_core::entity::config::Config;
using movra_hub_core::entity::fee::AccountFee;

Decimal dec(std::string_view s) { return *Decimal::parse(s); }

std::string payload_text(const AccountFee& fee) {
  return movra_hub_core::json::dump(fee.to_sync_payload());
}

// Sets TZ for one test and puts the former value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(AccountFee, NewAccumulatorPayload) {
  AccountFee fee;
  fee.date = 20260305;
  EXPECT_EQ(payload_text(fee),
            R"({"date":20260305,"engines":[],"keys":[],"self_token":"0","unify_token":"0"})");
  EXPECT_EQ(fee.last_sync_at, 0u);
}

TEST(AccountFee, ChargesSplitByKeyEngineAndKind) {
  AccountFee fee;
  fee.date = 20260305;
  fee.add_token(false, dec("0.03"), 3, 7);
  EXPECT_EQ(payload_text(fee), R"({"date":20260305,"engines":[{"engine_id":7,"token":"0.03"}],)"
                               R"("keys":[{"ai_key_id":3,"self_token":"0.03","unify_token":"0"}],)"
                               R"("self_token":"0.03","unify_token":"0"})");

  fee.add_token(true, dec("0.0100"), 3, 8);  // same key, other engine, unified
  fee.add_token(false, dec("1"), 4, 7);
  EXPECT_EQ(fee.unify_token.to_string(), "0.0100");
  EXPECT_EQ(fee.self_token.to_string(), "1.03");
  ASSERT_EQ(fee.keys.size(), 2u);
  EXPECT_EQ(fee.keys[3].self_token.to_string(), "0.03");
  EXPECT_EQ(fee.keys[3].unify_token.to_string(), "0.0100");
  ASSERT_EQ(fee.engines.size(), 2u);
  EXPECT_EQ(fee.engines[7].to_string(), "1.03");
  EXPECT_EQ(fee.engines[8].to_string(), "0.0100");

  // The larger scale stays in the sum's text.
  AccountFee scaled;
  scaled.add_token(false, dec("0.0100"), 1, 1);
  scaled.add_token(false, dec("0.02"), 1, 1);
  EXPECT_EQ(scaled.self_token.to_string(), "0.0300");
  EXPECT_EQ(scaled.to_sync_payload()["keys"][0]["self_token"], "0.0300");
}

TEST(AccountFee, ChargeOutOfRangeIsDroppedWhole) {
  AccountFee fee;
  const Decimal max = dec("79228162514264337593543950335");
  fee.add_token(false, max, 1, 1);
  fee.add_token(false, dec("1"), 2, 1);  // the engine sum would overflow
  fee.add_token(false, dec("1"), 1, 5);  // the key sum would overflow
  EXPECT_EQ(fee.self_token, max);
  // Nothing of a dropped charge reaches the report, not even an empty entry.
  EXPECT_FALSE(fee.keys.contains(2));
  EXPECT_FALSE(fee.engines.contains(5));
  const nlohmann::json payload = fee.to_sync_payload();
  EXPECT_EQ(payload["keys"].size(), 1u);
  EXPECT_EQ(payload["engines"].size(), 1u);
  EXPECT_TRUE(fee.keys[2].self_token.is_zero());
  EXPECT_EQ(fee.engines[1], max);
}

TEST(AccountFee, OverSyncLimit) {
  struct Case {
    const char* total;
    const char* max_used;
    std::uint64_t max_sec;
    std::uint64_t last_sync_at;
    std::uint64_t now;
    bool due;
  } cases[] = {
      {"10.00", "10", 600, 1000, 1000, true},  // equal by value, whatever the scales
      {"9.99", "10", 600, 1000, 1599, false},
      {"9.99", "10", 600, 1000, 1600, true},  // exactly sync_max_sec old
      {"1", "10", 0, 0, 5000, false},         // no time rule
      {"1", "10", 0, 1000, 999999, false},
      {"1", "10", 600, 0, 5, true},        // nothing accepted yet
      {"1", "10", 600, 5000, 100, false},  // clock set back: 0 elapsed
      {"0", "0", 0, 1000, 1000, true},     // the amount rule also holds when empty
      {"-5", "0", 600, 1000, 1001, false},
  };
  for (const auto& c : cases) {
    AccountFee fee;
    fee.add_token(false, dec(c.total), 1, 1);
    fee.last_sync_at = c.last_sync_at;
    Config config;
    config.sync_max_used = dec(c.max_used);
    config.sync_max_sec = c.max_sec;
    EXPECT_EQ(fee.over_sync_limit(config, c.now), c.due)
        << c.total << " " << c.max_used << " " << c.max_sec << " " << c.last_sync_at << " "
        << c.now;
  }
  AccountFee split;  // both kinds count
  split.add_token(true, dec("6"), 1, 1);
  split.add_token(false, dec("4"), 1, 1);
  split.last_sync_at = 1000;
  EXPECT_TRUE(split.over_sync_limit(Config{}, 1001));
}

TEST(AccountFee, LocalDayFollowsTheTimeZone) {
  const std::int64_t noon_utc = 1772712000;  // 2026-03-05 12:00:00 UTC
  {
    ScopedTz tz("UTC-14");  // fourteen hours east of UTC
    EXPECT_EQ(AccountFee::local_day(noon_utc), 20260306u);
    EXPECT_EQ(AccountFee::local_day(noon_utc - 2 * 3600), 20260306u);
    EXPECT_EQ(AccountFee::local_day(noon_utc - 2 * 3600 - 1), 20260305u);
  }
  {
    ScopedTz tz("UTC+12");
    EXPECT_EQ(AccountFee::local_day(noon_utc), 20260305u);
    EXPECT_EQ(AccountFee::local_day(noon_utc - 1), 20260304u);
  }
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(AccountFee::local_day(-62135596800 + 86400 * 40), 10210u);  // 0001-02-10
    EXPECT_EQ(AccountFee::local_day(-62167219200 - 1), 0u);               // a day of year -1
  }
}

TEST(AccountFee, ResetDatesTheLocalDay) {
  ScopedTz tz("UTC-14");
  AccountFee fee;
  fee.date = 19990101;
  fee.add_token(true, dec("2.5"), 1, 2);
  const std::int64_t before = std::time(nullptr);
  fee.reset(12345);
  const std::int64_t after = std::time(nullptr);
  // The date fourteen hours ahead of UTC, worked out without the time-zone database.
  auto shifted_utc_day = [](std::int64_t t) {
    std::time_t shifted = static_cast<std::time_t>(t + 14 * 3600);
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    return static_cast<std::uint64_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 +
                                      tm.tm_mday);
  };
  EXPECT_TRUE(fee.date == shifted_utc_day(before) || fee.date == shifted_utc_day(after))
      << fee.date;
  EXPECT_EQ(fee.last_sync_at, 12345u);
  EXPECT_TRUE(fee.keys.empty());
  EXPECT_TRUE(fee.engines.empty());
  EXPECT_EQ(fee.to_sync_payload()["self_token"], "0");
  EXPECT_EQ(fee.to_sync_payload()["unify_token"], "0");
}

TEST(AccountFee, SubtractSentKeepsChargesMadeDuringTheReport) {
  AccountFee fee;
  fee.add_token(false, dec("0.50"), 1, 10);
  fee.add_token(true, dec("2"), 2, 20);
  const AccountFee sent = fee;               // the payload's copy
  fee.add_token(false, dec("0.25"), 1, 10);  // arrives while the report is in flight
  fee.add_token(false, dec("1.5"), 3, 30);
  fee.subtract_sent(sent, 777);

  EXPECT_EQ(fee.last_sync_at, 777u);
  EXPECT_EQ(fee.self_token, dec("1.75"));
  EXPECT_EQ(fee.unify_token.to_string(), "0");
  ASSERT_EQ(fee.keys.size(), 2u);
  EXPECT_EQ(fee.keys[1].self_token, dec("0.25"));
  EXPECT_EQ(fee.keys[3].self_token, dec("1.5"));
  EXPECT_FALSE(fee.keys.contains(2));
  ASSERT_EQ(fee.engines.size(), 2u);
  EXPECT_EQ(fee.engines[10], dec("0.25"));
  EXPECT_EQ(fee.engines[30], dec("1.5"));

  // Nothing new: the same as a reset.
  AccountFee quiet;
  quiet.add_token(false, dec("0.125"), 1, 1);
  const AccountFee sent_quiet = quiet;
  quiet.subtract_sent(sent_quiet, 5);
  quiet.date = 1;
  EXPECT_EQ(payload_text(quiet),
            R"({"date":1,"engines":[],"keys":[],"self_token":"0","unify_token":"0"})");
}

// What is left after a report keeps the largest scale of its own charges, not of the report's:
// a charge of 10^-24 made while a report of 26 places was in flight is sent with 24 places next.
TEST(AccountFee, LeftoverKeepsTheScaleOfItsOwnCharges) {
  AccountFee fee;
  const Decimal fine = Decimal::parse("0.50000000000000000000000001").value();  // 26 places
  fee.add_token(false, fine, 3, 7);
  fee.add_token(true, fine, 3, 7);
  const AccountFee sent = fee.begin_report();
  const Decimal tiny = Decimal::parse("0.000000000000000000000001").value();  // 24 places
  fee.add_token(false, tiny, 3, 7);
  fee.add_token(true, Decimal::parse("0.10").value(), 4, 8);
  fee.subtract_sent(sent, 1700000000);
  const nlohmann::json payload = fee.to_sync_payload();
  EXPECT_EQ(payload["self_token"], "0.000000000000000000000001");
  EXPECT_EQ(payload["unify_token"], "0.10");
  EXPECT_EQ(fee.keys.at(3).self_token.to_string(), "0.000000000000000000000001");
  EXPECT_EQ(fee.engines.at(7).to_string(), "0.000000000000000000000001");
  EXPECT_EQ(fee.keys.at(4).unify_token.to_string(), "0.10");
  EXPECT_FALSE(fee.keys.contains(3) && !fee.keys.at(3).unify_token.is_zero());

  // A second report: what is left after it is again only its own charges.
  const AccountFee second = fee.begin_report();
  fee.add_token(false, Decimal::parse("2.5").value(), 3, 7);
  fee.subtract_sent(second, 1700000100);
  EXPECT_EQ(fee.to_sync_payload()["self_token"], "2.5");
  EXPECT_EQ(fee.to_sync_payload()["unify_token"], "0");
}

}  // namespace
