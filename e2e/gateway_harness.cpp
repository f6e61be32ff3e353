// Test-only program for the end-to-end checks with real clients: a whole gateway on loopback
// (fake platform with the fixture catalog and account, a scripted upstream, the real listener)
// whose URL it prints on its first line. It runs until its standard input closes.
// Run as `gateway_harness --upstream <url>` the providers point at that server instead.
//
// The upstream answers chat completions as a provider would: an event stream when the body
// asks for "stream": true, else one JSON completion; a request with the header
// "x-upstream-status" gets that status with a JSON error body (204 and 304: no body, and the
// content type of "x-upstream-type" if any).
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "gateway_support.hpp"

namespace {

using movra_test::RecordedRequest;
using movra_test::Reply;

Reply answer(const RecordedRequest& r) {
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  const std::string model = body.is_object() ? body.value("model", "") : "";
  if (const auto status = r.header("x-upstream-status")) {
    const int code = std::stoi(*status);
    if (code == 204 || code == 304) {
      // No body; the content type the request asks for (an event stream, say).
      Reply empty = Reply::text(code, "");
      empty.headers = {{"Content-Length", "0"}};
      if (const auto type = r.header("x-upstream-type"))
        empty.headers.push_back({"Content-Type", *type});
      return empty;
    }
    return Reply::text(code, R"({"error":{"message":"upstream refused","type":"upstream"}})",
                       {{"Content-Type", "application/json"}});
  }
  if (body.is_object() && body.value("stream", false)) {
    std::vector<std::string> pieces;
    for (const char* word : {"Hel", "lo", " wor", "ld"}) {
      pieces.push_back(
          R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":")" + model +
          R"(","choices":[{"index":0,"delta":{"content":")" + std::string(word) +
          R"("},"finish_reason":null}]})" + "\n\n");
    }
    pieces.push_back(
        R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":")" + model +
        R"(","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":4,"total_tokens":11}})" +
        "\n\n");
    pieces.push_back("data: [DONE]\n\n");
    return Reply::chunked(200, std::move(pieces),
                          {{"Content-Type", "text/event-stream; charset=utf-8"}});
  }
  return Reply::text(
      200,
      R"({"id":"c1","object":"chat.completion","created":1,"model":")" + model +
          R"(","choices":[{"index":0,"message":{"role":"assistant","content":"Hello world"},)"
          R"("finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":4,"total_tokens":11}})",
      {{"Content-Type", "application/json"}});
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries the URL and the answers to the checks; records go to stderr.
  spdlog::set_default_logger(spdlog::stderr_color_mt("harness"));
  // "--upstream <url>": the providers point at that server (a faster mock for measurements)
  // instead of the scripted upstream.
  std::optional<std::string> upstream_url;
  if (argc == 3 && std::string_view(argv[1]) == "--upstream") upstream_url = argv[2];
  gateway_test::Gateway gateway(true, upstream_url);
  if (!gateway.refreshed) {
    std::cerr << "the gateway could not load the fixture catalog\n";
    return 1;
  }
  gateway.upstream.set_handler(answer);
  std::cout << gateway.url("") << std::endl;
  // For measurements beside the gateway: the upstream reached directly.
  std::cerr << "upstream " << gateway.upstream.url("") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    // "fees": the unreported fees per key, for the checks to compare.
    if (line == "fees") {
      std::lock_guard lock(gateway.state->account_fee->mutex);
      std::cout << gateway.state->account_fee->value.to_sync_payload().dump() << std::endl;
    }
  }
  return 0;
}
