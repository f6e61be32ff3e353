#pragma once
// A small platform catalog and account catalog shared by the tests of the snapshots, the
// gateway and the service, with secrets encrypted outside the C++ code
// (testsupport/data/gen_platform_fixture.py) under kPassPhrase.
//
// Catalog (catalog.json): provider 3 bills the account's own engine; 5 (abilities chat and
// image) and 7 (no abilities) are partner providers. Models 300001001 "m-a" (chat, level
// "Deep", fee converter 1), 300001002 "m-b" (embedding, matches "m-b-.*"), 500000001 "u-chat"
// (matches "u-chat-\d+", level "Basic"), 500000002 "u-img" (image), 700000001 "seven". One fee
// converter (1, no script); categories chat, embedding, image; data formats openai, anthropic.
//
// Account (account.json):
//   key 11 (real key kRealKey11, month_used "1.2e3", maximum 5000, month 202406), binding 101:
//     engine 31 of provider 3, key "ek-31", secret kEngineSecret31 in two layers, extra
//     {"region":"eu"}, models [1001, 1002];
//   key 12 (kRealKey12, month_used not a number), no bindings of its own;
//   key 13 without access_secret;
//   key 14 (kRealKey14, month_used "12.50"), bindings 102: engine 51 of provider 5, secret
//     kEngineSecret51 in one layer, models [1, 2]; and 103: engine 71 of provider 7, no key or
//     secret, models null;
//   balance: amount "100.50", monthly_used "12.50", total_used "40.00", gate_used 3.
#include <string>
#include <string_view>

namespace movra_test::fixture {

// The pass phrase the secrets are encrypted with. Tests give it to what they build, so they do
// not depend on the build's own phrase.
inline constexpr std::string_view kPassPhrase = "TestOnlyPhrase+0123456789abcdefghijklm";

inline constexpr std::string_view kRealKey11 = "sk-real-eleven";
inline constexpr std::string_view kRealKey12 = "sk-real-twelve";
inline constexpr std::string_view kRealKey14 = "sk-real-fourteen";
inline constexpr std::string_view kEngineSecret31 = "engine-secret-31";
inline constexpr std::string_view kEngineSecret51 = "engine-secret-51";

// The text of a file of testsupport/data ("catalog.json", "account.json"); empty when it
// cannot be read.
std::string read(std::string_view name);

}  // namespace movra_test::fixture
