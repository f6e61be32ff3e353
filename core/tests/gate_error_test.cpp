/*
 * Checks how a GateError becomes an HTTP response. Errors built by the factory functions go
 * through into_response(), and the status, the single header and the exact body text are compared
 * with a table. A last case sends a message that is not valid UTF-8 through the same path.
 */
#include <gtest/gtest.h>

#include "movra_hub_core/entity/error.hpp"
#include "movra_hub_core/http/types.hpp"

namespace {

using movra_hub_core::entity::GateError;

struct Case {
  GateError error;
  int status;
  const char* body;
};

TEST(GateError, AnswersStatusJsonHeaderAndBodyInKeyOrder) {
  const Case cases[] = {
      {GateError::auth("Agent ID mismatch"), 401,
       R"({"error":{"code":"invalid_request_error","message":"Agent ID mismatch","param":null,"type":"authentication_error"}})"},
      {GateError::bad_request("bad body"), 400,
       R"({"error":{"code":"invalid_request_error","message":"bad body","param":null,"type":"invalid_request_error"}})"},
      {GateError::not_found("Not Found"), 404,
       R"({"error":{"code":"model_not_found","message":"Not Found","param":null,"type":"invalid_request_error"}})"},
      {GateError::upstream("say \"hi\"\nthen \\ \x01"), 502,
       R"({"error":{"code":"upstream_error","message":"say \"hi\"\nthen \\ \u0001","param":null,"type":"api_error"}})"},
      {GateError::upstream(""), 502,
       R"({"error":{"code":"upstream_error","message":"","param":null,"type":"api_error"}})"},
  };
  for (const auto& c : cases) {
    // The table is const, so each entry is copied into a temporary and converted from there.
    auto response = GateError(c.error).into_response();
    EXPECT_EQ(response.status, c.status);
    // Stops the test before headers[0] is read from an empty list.
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0],
              (movra_hub_core::http::Header{"Content-Type", "application/json"}));
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(GateError, InvalidUtf8InMessageDoesNotThrow) {
  auto response = GateError::upstream("bad \xff byte").into_response();
  EXPECT_EQ(response.status, 502);
  // Checks just the text before the 0xff byte, leaving open how that byte is rendered.
  EXPECT_NE(response.body.find("bad "), std::string::npos);
}

}  // namespace
