#pragma once
// Plain HTTP values shared by the outbound client and the answers the gateway composes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra_hub_core::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// In wire order; names keep the case they were given.
using Headers = std::vector<Header>;

// The first header whose name equals `name` ignoring ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A complete answer, status, headers and body.
struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
};

}  // namespace movra_hub_core::http
