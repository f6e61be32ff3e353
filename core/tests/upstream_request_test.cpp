// Building the request that goes to an upstream provider.
#include "movra_hub_core/server/routes/gate/utils/upstream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace movra_hub_core::server::routes::gate::utils {
namespace {

using entity::platform::Provider;
using nlohmann::json;

TEST(RenderTemplate, PlaceholdersInTheirOrder) {
  const std::optional<std::string> key = "k1";
  struct Case {
    std::string text;
    std::optional<json> extra;
    std::string rendered;
  } cases[] = {
      {"{api_secret}/{api_key}/{api_secret}", std::nullopt, "sec/k1/sec"},
      {"https://{region}.x/{Project-Id}{project-id}{projectid}",
       json{{"Region", "eu"}, {"Project-Id", "p9"}}, "https://eu.x/p9p9p9"},
      // Values: text as is, booleans and numbers as JSON, anything else as compact JSON.
      {"{a}|{b}|{c}|{d}|{e}",
       json{{"a", true}, {"b", 1.5}, {"c", nullptr}, {"d", json{{"x", 1}}}, {"e", 7}},
       "true|1.5|null|{\"x\":1}|7"},
      // An object given as its JSON text counts; other texts and types render nothing more.
      {"{r}", json("{\"R\":\"us\"}"), "us"},
      {"{r}", json("not an object"), "{r}"},
      {"{r}", json::array({1}), "{r}"},
      // Full Unicode lower-casing of names: the capital dotted I becomes i and a combining dot.
      {"{i\xcc\x87"
       "d}",
       json{{"\xc4\xb0"
             "D",
             "x"}},
       "x"},
      // A value holding a placeholder of a later member is rendered again by that member.
      {"{a}", json{{"a", "{b}"}, {"b", "B"}}, "B"},
      {"{a}", json{{"b", "{a}"}}, "{a}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_template(c.text, "sec", key, c.extra), c.rendered) << c.text;
  }
  EXPECT_EQ(render_template("[{api_key}]", "sec", std::nullopt, std::nullopt), "[]");
}

Provider provider(std::optional<json> headers, std::uint8_t unified = 0,
                  std::string base = "https://api.example//") {
  Provider p;
  p.id = 3;
  p.base_url = std::move(base);
  p.headers = std::move(headers);
  p.is_unified_billing = unified;
  return p;
}

std::string header(const http::Request& r, std::string_view name) {
  const auto v = http::find_header(r.headers, name);
  return v ? std::string(*v) : std::string("<none>");
}

TEST(BuildUpstream, UrlHeadersAndBody) {
  const http::Headers client = {
      {"Accept", "a/1"},         {"X-Api-Key", "client"},      {"accept", "a/2"},
      {"Accept-Encoding", "br"}, {"Connection", "x-hop"},      {"X-Hop", "1"},
      {"Keep-Alive", "5"},       {"Proxy-Authorization", "p"}, {"TE", "trailers"},
      {"User-Agent", "sdk"},     {"Expect", "100-continue"}};
  auto r = build_upstream(
      client, "sec", std::nullopt, std::nullopt,
      provider(json{{"x-api-key", "{api_secret}"}, {"bad name", "v"}, {"X-Ctl", "a\nb"}}), "POST",
      "/chat/completions", "{\"model\":\"m\"}", 1, 2);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->url, "https://api.example/chat/completions");
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->body, "{\"model\":\"m\"}");
  EXPECT_TRUE(r->decompress);
  EXPECT_EQ(header(*r, "Accept"), "a/2") << "the last value of a repeated name";
  EXPECT_EQ(header(*r, "x-api-key"), "sec") << "the template overrides the client's header";
  EXPECT_EQ(header(*r, "Authorization"), "<none>");
  EXPECT_EQ(header(*r, "Content-Length"), "13");
  EXPECT_EQ(header(*r, "User-Agent"), "sdk");
  for (const char* dropped : {"Accept-Encoding", "Connection", "X-Hop", "Keep-Alive",
                              "Proxy-Authorization", "TE", "bad name", "X-Ctl", "Expect"}) {
    EXPECT_EQ(header(*r, dropped), "<none>") << dropped;
  }
  std::size_t accepts = 0;
  for (const auto& h : r->headers) accepts += h.name == "Accept" || h.name == "accept";
  EXPECT_EQ(accepts, 1u);
}

TEST(BuildUpstream, AuthenticationByProviderKind) {
  // No template: a bearer of the secret. An empty template object: nothing at all.
  auto plain = build_upstream({}, "sec", std::nullopt, std::nullopt, provider(std::nullopt), "GET",
                              "/v1/x", "", 1, 2);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(header(*plain, "Authorization"), "Bearer sec");
  EXPECT_EQ(header(*plain, "Content-Length"), "<none>") << "no length for an empty body";
  auto empty = build_upstream({}, "sec", std::nullopt, std::nullopt, provider(json::object()),
                              "GET", "/x", "", 1, 2);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->headers.empty());

  // Partner billing: exactly its four headers, whatever the template says.
  auto unified = build_upstream({{"Authorization", "Bearer client"}}, "sec", std::nullopt,
                                std::nullopt, provider(json{{"x-api-key", "{api_secret}"}}, 2),
                                "POST", "/v1/x", "{}", 11, 22);
  ASSERT_TRUE(unified.has_value());
  EXPECT_EQ(header(*unified, "Authorization"), "Bearer sec");
  EXPECT_EQ(header(*unified, "X-Movra-From"), "hub");
  EXPECT_EQ(header(*unified, "X-Movra-Ai-Key-Id"), "11");
  EXPECT_EQ(header(*unified, "X-Movra-Engine-Id"), "22");
  EXPECT_EQ(header(*unified, "x-api-key"), "<none>");

  // A secret that cannot travel in a header fails the build.
  auto bad = build_upstream({}, "sec\r\nX: y", std::nullopt, std::nullopt, provider(std::nullopt),
                            "GET", "/", "", 1, 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "failed to parse header value");

  // A base URL rendered from the engine's extra fields; an absent one leaves the sub-path.
  auto region = build_upstream({}, "sec", std::nullopt, json{{"Region", "eu"}},
                               provider(std::nullopt, 0, "https://{region}.example/"), "GET", "/v1",
                               "", 1, 2);
  EXPECT_EQ(region->url, "https://eu.example/v1");
  Provider no_base = provider(std::nullopt);
  no_base.base_url.reset();
  EXPECT_EQ(
      build_upstream({}, "s", std::nullopt, std::nullopt, no_base, "GET", "/v1", "", 1, 2)->url,
      "/v1");
}

TEST(UpstreamLogging, SecretsAreMasked) {
  EXPECT_EQ(headers_for_log({{"Authorization", "Bearer sk-1"},
                             {"COOKIE", "s=1"},
                             {"x-api-key", "k"},
                             {"Api-Key", "k"},
                             {"Proxy-Authorization", "p"},
                             {"Accept", "*/*"}}),
            R"({"Authorization": "********", "COOKIE": "********", "x-api-key": "********", )"
            R"("Api-Key": "********", "Proxy-Authorization": "********", "Accept": "*/*"})");
  EXPECT_EQ(mask_secret("https://h/sk-1/x?key=sk-1", "sk-1"), "https://h/********/x?key=********");
  EXPECT_EQ(mask_secret("https://h/x", ""), "https://h/x");
}

}  // namespace
}  // namespace movra_hub_core::server::routes::gate::utils
