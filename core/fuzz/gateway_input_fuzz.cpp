// libFuzzer target over what a client or an upstream controls byte for byte on the gateway's
// path: the request path (route filters and sub-path) and upstream event streams cut at any
// chunk boundary. Any crash or sanitizer report is a fault; every input has an answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kel_utils/utf8.hpp"
#include "movra_hub_core/entity/claim/params.hpp"
#include "movra_hub_core/server/routes/gate/utils/sse.hpp"

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace movra_hub_core;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> categories = {"chat", "Image", "embedding"};
  static const std::vector<std::string> formats = {"openai", "anthropic"};

  const auto [filter, sub_path] = entity::claim::split_proxy_path(input, categories, formats);
  if (sub_path.empty() || sub_path.front() != '/') __builtin_trap();
  if (filter.provider && *filter.provider == 0) __builtin_trap();

  // The first byte picks the chunk size, so the same stream is cut at many boundaries.
  const std::size_t step = size == 0 ? 1 : 1 + static_cast<std::uint8_t>(input[0]) % 17;
  server::routes::gate::utils::SseCutter cutter;
  std::vector<std::string> events;
  for (std::size_t at = 0; at < size; at += step) cutter.feed(input.substr(at, step), events);
  for (const std::string& event : events) {
    if (!kel_utils::is_valid_utf8(event)) __builtin_trap();  // the client only ever sees text
    const auto [name, payload] = server::routes::gate::utils::split_sse_event(event);
    const std::string line = server::routes::gate::utils::format_sse_line(name, payload);
    if (!line.ends_with("\n\n") || !kel_utils::is_valid_utf8(line)) __builtin_trap();
  }
  return 0;
}
