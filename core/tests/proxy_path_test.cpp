// The route filters a client writes in the first path segment.
#include "movra_hub_core/entity/claim/params.hpp"

#include <gtest/gtest.h>

namespace movra_hub_core::entity::claim::params {
namespace {

// The capital letters here and in the formats matter: they let the cases tell a returned catalog
// entry from an echo of what the client wrote.
const std::vector<std::string> kCategories = {"chat", "code", "Image"};
const std::vector<std::string> kFormats = {"openai", "Anthropic"};

// The table fills these by position, so {{}, "chat"} leaves the provider unset and expects a
// category. Reordering the members would silently change the meaning of the cases.
struct Expect {
  std::optional<std::uint64_t> provider = std::nullopt;
  std::optional<std::string> category = std::nullopt;
  std::optional<std::string> level = std::nullopt;
  std::optional<std::string> format = std::nullopt;
};

// A first segment is taken as a filter as a whole or not at all. In "/p_1--c_chat/v1" the empty
// item between the dashes spoils two good ones, and the segment stays in the sub-path. Provider
// ids run from 1 to 18446744073709551615; 0 and the next higher number are refused.
TEST(ProxyPath, SplitsTheFilterFromTheSubPath) {
  struct Case {
    const char* path;
    Expect filter;
    const char* sub_path;
  } cases[] = {
      {"/p_12-c_chat-f_openai/v1/chat/completions",
       {12, "chat", {}, "openai"},
       "/v1/chat/completions"},
      {"/v1//chat/completions/", {}, "/v1/chat/completions"},
      {"/p_12-/v1/x", {}, "/p_12-/v1/x"},  // a trailing empty item
      {"/p_1--c_chat/v1", {}, "/p_1--c_chat/v1"},
      {"/c_Chat/v1/x", {{}, "chat"}, "/v1/x"},  // the catalog's spelling
      {"/c_image/v1/x", {{}, "Image"}, "/v1/x"},
      {"/f_ANTHROPIC/v1", {{}, {}, {}, "Anthropic"}, "/v1"},
      {"/C_chat/v1/x", {}, "/C_chat/v1/x"},  // keys are lower-case letters only
      {"/c_video/v1", {}, "/c_video/v1"},    // not in the catalog
      {"/l_LITE/v1/x", {{}, {}, "lite"}, "/v1/x"},
      {"/l_Ultimate/v1", {{}, {}, "ultimate"}, "/v1"},
      {"/l_fast/v1/x", {}, "/l_fast/v1/x"},
      {"/p_0/v1", {}, "/p_0/v1"},
      {"/p_-1/v1", {}, "/p_-1/v1"},
      {"/p_+7/v1", {7}, "/v1"},
      {"/p_007/v1", {7}, "/v1"},
      {"/p_+/v1", {}, "/p_+/v1"},
      {"/p_18446744073709551615/v1", {18446744073709551615ull}, "/v1"},
      {"/p_18446744073709551616/v1", {}, "/p_18446744073709551616/v1"},
      {"/p_1x/v1", {}, "/p_1x/v1"},
      {"/c_chat-c_code/v1", {{}, "code"}, "/v1"},  // a later item replaces the earlier
      {"/pp_1/v1", {}, "/pp_1/v1"},
      {"/p1/v1", {}, "/p1/v1"},
      {"/p_/v1", {}, "/p_/v1"},
      {"/x_1/v1", {}, "/x_1/v1"},
      {"/", {}, "/"},
      {"//", {}, "/"},
      {"", {}, "/"},
      {"/c_chat", {{}, "chat"}, "/"},
      {"/c_chat/", {{}, "chat"}, "/"},
      {"/v1/models", {}, "/v1/models"},
      {"/v1/models/", {}, "/v1/models"},
  };
  for (const auto& c : cases) {
    // The sub-path is tidied with or without a filter: doubled slashes collapse, a trailing one
    // goes, and nothing left gives "/".
    const auto [filter, sub_path] = split_proxy_path(c.path, kCategories, kFormats);
    const FilterParams want{c.filter.provider, c.filter.category, c.filter.level, c.filter.format};
    EXPECT_EQ(filter, want) << c.path;
    EXPECT_EQ(sub_path, c.sub_path) << c.path;
  }
}

TEST(ProxyPath, NoCatalogListsMeanNoCategoryOrFormatFilter) {
  EXPECT_EQ(FilterParams::parse("c_chat", {}, {}), std::nullopt);
  EXPECT_EQ(FilterParams::parse("f_openai", {}, {}), std::nullopt);
  // A provider id is not looked up in a list, so it works before any catalog is there.
  EXPECT_EQ(FilterParams::parse("p_3", {}, {}), (FilterParams{3, {}, {}, {}}));
  // An empty segment gives no filter at all, which differs from a filter with every field unset.
  EXPECT_EQ(FilterParams::parse("", kCategories, kFormats), std::nullopt);
}

}  // namespace
}  // namespace movra_hub_core::entity::claim::params
