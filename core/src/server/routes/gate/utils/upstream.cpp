/*
 * Builds the request sent to a provider from the client's headers, the key's secrets and the
 * provider record. build_upstream renders the base URL, copies the client's headers without the
 * hop-by-hop ones, then lays the provider's credentials and the body length over them. That order
 * matters: set_header replaces a header of the same name, so what is set later wins over what the
 * client sent. Templates are filled from the secret, the key and the members of `extra`, and the
 * masking helpers keep secrets out of log text.
 */
#include "movra_hub_core/server/routes/gate/utils/upstream.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "kel_utils/ascii.hpp"
#include "movra_hub_core/http/text.hpp"
#include "movra_hub_core/json/value.hpp"
#include "movra_hub_core/json/writer.hpp"
#include "movra_hub_core/log.hpp"
#include "movra_hub_core/text/case.hpp"

namespace movra_hub_core::server::routes::gate::utils {

namespace {

constexpr std::string_view kLogTarget = "movra_hub_core::server::routes::gate::utils";
constexpr std::string_view kMask = "********";

using kel_utils::ascii_iequals;

// The search resumes after the inserted text, so a value that contains its own placeholder is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position and would loop forever; mask_secret reaches this
  // case with an empty secret.
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The members of `extra` to render: its own when it is an object, those of the object its text
// holds when it is a string; none otherwise.
const nlohmann::json* extra_object(const std::optional<nlohmann::json>& extra,
                                   nlohmann::json& parsed) {
  if (!extra) return nullptr;
  if (extra->is_object()) return &*extra;
  if (!extra->is_string()) return nullptr;
  Result<json::Value> doc = json::parse(extra->get_ref<const std::string&>());
  if (!doc || doc->kind() != json::Kind::object) return nullptr;
  // The result points into the caller's `parsed` here and into `extra` above, so both must outlive
  // its use.
  parsed = json::to_nlohmann(*doc);
  return &parsed;
}

// Strings go in without quotes; numbers, null, arrays and objects as their JSON text, so 42 fills
// its placeholder as 42.
std::string value_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return json::dump(v);
}

// Control characters other than tab cannot travel in a header value.
bool is_header_value(std::string_view s) {
  return std::ranges::none_of(s, [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// Sets `name` to `value`, replacing the value of a header of that name already set.
void set_header(http::Headers& headers, std::string_view name, std::string value) {
  // Names match without regard to case and the spelling already stored stays: setting
  // "authorization" over "Authorization" changes only the value.
  for (http::Header& h : headers) {
    if (ascii_iequals(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

}  // namespace

// Fills the placeholders in a URL, header name or header value. One that nothing matches stays in
// the text as written.
std::string render_template(std::string_view template_text, std::string_view api_secret,
                            const std::optional<std::string>& api_key,
                            const std::optional<nlohmann::json>& extra) {
  std::string out(template_text);
  if (out.find('{') == std::string::npos) return out;  // no placeholder: nothing to fill in
  replace_all(out, "{api_secret}", api_secret);
  // An absent key empties its placeholder rather than leaving it in the text.
  replace_all(out, "{api_key}", api_key ? std::string_view(*api_key) : std::string_view());
  nlohmann::json parsed;
  const nlohmann::json* members = extra_object(extra, parsed);
  if (members == nullptr) return out;
  for (const auto& [name, value] : members->items()) {  // object keys ascend in byte order
    const std::string text = value_text(value);
    // Each member answers to three spellings: "Region_Id" fills {Region_Id}, {region_id} and
    // {regionid}. When two members share a spelling, the first in byte order wins, since its
    // placeholder is gone by the time the second is tried.
    const std::string lower = text::to_lower(name);
    std::string compact = lower;
    std::erase_if(compact, [](char c) { return c == '-' || c == '_'; });
    replace_all(out, "{" + name + "}", text);
    replace_all(out, "{" + lower + "}", text);
    replace_all(out, "{" + compact + "}", text);
  }
  return out;
}

// Works in two passes, because a header named by Connection may stand before it in the list. With
// "Connection: close, X-Trace", X-Trace is removed as well.
void remove_hop_by_hop(http::Headers& headers) {
  // These are copies, not views: erase_if moves headers about and would leave views into their
  // values dangling.
  std::vector<std::string> named;  // the tokens of every Connection header
  for (const http::Header& h : headers) {
    if (!ascii_iequals(h.name, "Connection")) continue;
    std::string_view list = h.value;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view token = list.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      // Empty items, as in "a,,b", name no header.
      if (!token.empty()) named.emplace_back(token);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  std::erase_if(headers, [&](const http::Header& h) {
    for (std::string_view hop :
         {"Connection", "Keep-Alive", "TE", "Trailer", "Transfer-Encoding", "Upgrade"}) {
      if (ascii_iequals(h.name, hop)) return true;
    }
    // The prefix also takes Proxy-Authorization, so credentials meant for a proxy do not travel
    // on.
    if (h.name.size() >= 6 && ascii_iequals(std::string_view(h.name).substr(0, 6), "Proxy-"))
      return true;
    return std::ranges::any_of(named,
                               [&](const std::string& n) { return ascii_iequals(h.name, n); });
  });
}

std::string headers_for_log(const http::Headers& headers) {
  std::string out = "{";
  for (const http::Header& h : headers) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += h.name;
    out += "\": \"";
    bool secret = false;
    for (std::string_view name :
         {"Authorization", "Proxy-Authorization", "Cookie", "x-api-key", "api-key"}) {
      secret = secret || ascii_iequals(h.name, name);
    }
    out += secret ? std::string(kMask) : h.value;
    out += '"';
  }
  out += "}";
  return out;
}

// The mask has a fixed width, so the secret's length does not show either.
std::string mask_secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  replace_all(out, secret, kMask);
  return out;
}

Result<http::Request> build_upstream(const http::Headers& client_headers,
                                     std::string_view api_secret,
                                     const std::optional<std::string>& api_key,
                                     const std::optional<nlohmann::json>& extra,
                                     const entity::platform::Provider& provider, std::string method,
                                     std::string_view sub_path, std::string body,
                                     std::uint64_t ai_key_id, std::uint64_t engine_id) {
  http::Request request;
  // All trailing slashes go and `sub_path` is appended as it is, so it must bring its own: "/v1//"
  // and "/chat" give "/v1/chat". Without a base URL the result is `sub_path` alone.
  std::string base = render_template(provider.base_url.value_or(""), api_secret, api_key, extra);
  while (base.ends_with('/')) base.pop_back();
  request.url = std::move(base);
  request.url += sub_path;
  request.method = std::move(method);

  // A copy, since hop-by-hop headers are erased from it and its values are moved out below.
  http::Headers forwarded = client_headers;
  remove_hop_by_hop(forwarded);
  for (http::Header& h : forwarded) {
    // The client decodes the answer (below), so fee scripts and the relay see plain bytes and
    // the length sent matches the body; the caller's own codings are not passed on. Expect was
    // answered by the listener already.
    if (ascii_iequals(h.name, "Accept-Encoding") || ascii_iequals(h.name, "Expect")) continue;
    set_header(request.headers, h.name, std::move(h.value));
  }
  request.decompress = true;

  if (provider.is_unified_billing == entity::platform::provider::kUnifiedBilling) {
    std::string bearer = "Bearer " + std::string(api_secret);
    // A secret that cannot stand in a header fails the whole request, unlike a template header,
    // which is merely skipped.
    if (!is_header_value(bearer)) return fail("failed to parse header value");
    set_header(request.headers, "Authorization", std::move(bearer));
    // Values the client sent under these names are replaced.
    set_header(request.headers, "X-Movra-From", "hub");
    set_header(request.headers, "X-Movra-Ai-Key-Id", std::to_string(ai_key_id));
    set_header(request.headers, "X-Movra-Engine-Id", std::to_string(engine_id));
  } else if (provider.headers && provider.headers->is_object()) {
    // Names are templates as well as values; a value that is not a string is rendered from its
    // JSON text.
    for (const auto& [name, value] : provider.headers->items()) {
      std::string rendered_name = render_template(name, api_secret, api_key, extra);
      std::string rendered_value = render_template(
          value.is_string() ? value.get_ref<const std::string&>() : json::dump(value), api_secret,
          api_key, extra);
      // An unusable template header is left out; the others still go.
      if (!http::is_token(rendered_name) || !is_header_value(rendered_value)) continue;
      set_header(request.headers, rendered_name, std::move(rendered_value));
    }
  } else {
    std::string bearer = "Bearer " + std::string(api_secret);
    if (!is_header_value(bearer)) return fail("failed to parse header value");
    set_header(request.headers, "Authorization", std::move(bearer));
  }

  // Set after the provider's headers, so it overrides a length from the client or a template; the
  // size is read before the body is moved.
  if (!body.empty()) set_header(request.headers, "Content-Length", std::to_string(body.size()));
  request.body = std::move(body);
  // The base URL may be a template holding the secret, hence the mask.
  MOVRA_DEBUG("build_upstream: url={} method={:?} body_len={}",
              mask_secret(request.url, api_secret), request.method, request.body.size());
  return request;
}

}  // namespace movra_hub_core::server::routes::gate::utils
