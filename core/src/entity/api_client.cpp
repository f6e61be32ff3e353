#include "movra_hub_core/entity/api_client.hpp"

#include <iconv.h>

#include <cerrno>

#include <fmt/format.h>

#include "movra_hub_core/json/utf8.hpp"

namespace movra_hub_core::entity::api_client {

void write(json::Writer& w, const SignInRequest& r) {
  w.begin_object().field("identifier", r.identifier).field("type", r.type);
  if (r.password) w.field("password", *r.password);
  w.end_object();
}

std::string to_json(const SignInRequest& r) { return json::to_text(r); }

Result<AuthResponse> AuthResponse::from_json(const json::Value& value) {
  static const json::RecordSpec spec("AuthResponse", {"token", "expired_at", "account"});
  json::RecordReader r(value, spec);
  AuthResponse a;
  r.required(0, a.token);
  r.required(1, a.expired_at);
  r.required(2, a.account);
  return r.finish(std::move(a));
}

void write(json::Writer& w, const AuthResponse& r) {
  w.begin_object().field("token", r.token).field("expired_at", r.expired_at).key("account");
  write(w, r.account);
  w.end_object();
}

std::string to_json(const AuthResponse& r) { return json::to_text(r); }

Result<DecryptAiKeyResp> DecryptAiKeyResp::from_json(const json::Value& value) {
  static const json::RecordSpec spec("DecryptAiKeyResp",
                                     {"real_key", "agent_id", "expire_time", "account_id"});
  json::RecordReader r(value, spec);
  DecryptAiKeyResp d;
  r.required(0, d.real_key);
  r.required(1, d.agent_id);
  r.required(2, d.expire_time);
  r.required(3, d.account_id);
  return r.finish(std::move(d));
}

void write(json::Writer& w, const DecryptAiKeyResp& r) {
  w.begin_object()
      .field("real_key", r.real_key)
      .field("agent_id", r.agent_id)
      .field("expire_time", r.expire_time)
      .field("account_id", r.account_id)
      .end_object();
}

std::string to_json(const DecryptAiKeyResp& r) { return json::to_text(r); }

}  // namespace movra_hub_core::entity::api_client

std::expected<std::string, std::string>
kel_utils::CacheValue<movra_hub_core::entity::api_client::DecryptAiKeyResp>::encode(const Resp& value) {
  const std::string text = movra_hub_core::entity::api_client::to_json(value);
  std::string out;
  out.reserve(text.size() + 9);
  append_length_prefix(out, text.size());
  out += text;
  return out;
}

std::expected<movra_hub_core::entity::api_client::DecryptAiKeyResp, std::string>
kel_utils::CacheValue<movra_hub_core::entity::api_client::DecryptAiKeyResp>::decode(std::string_view bytes) {
  auto payload = read_length_prefixed(bytes);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto value = movra_hub_core::json::parse(*payload);
  if (!value) return std::unexpected(std::move(value.error()));
  return Resp::from_json(*value);
}

namespace movra_hub_core::entity::api_client {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string charset_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    std::string_view param = trim(content_type.substr(0, semi));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name;
    for (char c : trim(param.substr(0, eq))) name.push_back(ascii_lower(c));
    if (name != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    std::string label;
    for (char c : trim(value)) label.push_back(ascii_lower(c));
    return label;
  }
  return {};
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view s) {
  if (json::is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t n = json::utf8_sequence_length(s, i); n != 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need && i + len < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i + len]);
      if (b < lo || b > hi) break;
      ++len;
      lo = 0x80;
      hi = 0xBF;
    }
    out.append(kReplacement);
    i += len;
  }
  return out;
}

// Latin-1 and ASCII labels decode as windows-1252, as web clients do; its five unassigned
// bytes stay the C1 controls of the same value.
std::string windows_1252(std::string_view s) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    append_code_point(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
  }
  return out;
}

std::string utf16(std::string_view s, bool little_endian) {
  std::string out;
  out.reserve(s.size());
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(s[i]);
    const auto b = static_cast<unsigned char>(s[i + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  std::size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      const char32_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out.append(kReplacement);
    } else {
      append_code_point(out, u);
    }
  }
  if (i < s.size()) out.append(kReplacement);  // an odd byte at the end
  return out;
}

// Any other charset glibc knows; nullopt when it does not know the name.
std::optional<std::string> through_iconv(std::string_view s, const std::string& label) {
  // Names only: no "//" conversion flags from the answer.
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    c == '.' || c == ':';
    if (!ok) return std::nullopt;
  }
  iconv_t cd = ::iconv_open("UTF-8", label.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  char* in = const_cast<char*>(s.data());  // iconv does not write through it
  std::size_t in_left = s.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    const int err = errno;
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1) || err == E2BIG) continue;
    out.append(kReplacement);
    if (err != EILSEQ) break;  // EINVAL: the input ends inside a sequence
    ++in;
    --in_left;
  }
  // Back to the initial shift state, for encodings that have one.
  char* o = buf;
  std::size_t o_left = sizeof buf;
  if (::iconv(cd, nullptr, nullptr, &o, &o_left) != static_cast<std::size_t>(-1)) {
    out.append(buf, static_cast<std::size_t>(o - buf));
  }
  ::iconv_close(cd);
  return utf8_lossy(out);
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The rest of the body as text; empty when it cannot be read.
asio::awaitable<std::string> read_text(http::ResponseStream& response) {
  Result<std::string> body = co_await response.read_all();
  if (!body) co_return std::string();
  co_return decode_body(response.headers(), *body);
}

std::string request_failed(std::uint16_t status, std::string_view body) {
  return fmt::format("Request failed (HTTP {}): {}", status_text(status), body);
}

http::Headers session_headers_for(const std::string& token) {
  return {{"mov-auth", token}, {"mov-client", "hub"}};
}

}  // namespace

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, reason_phrase(status));
}

std::string decode_body(const http::Headers& headers, std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return utf16(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return utf16(body.substr(2), false);

  const auto content_type = http::find_header(headers, "Content-Type");
  const std::string label = content_type ? charset_of(*content_type) : std::string();
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") {
    return utf8_lossy(body);
  }
  if (label == "iso-8859-1" || label == "latin1" || label == "l1" || label == "iso8859-1" ||
      label == "iso_8859-1" || label == "cp819" || label == "ibm819" || label == "us-ascii" ||
      label == "ascii" || label == "windows-1252" || label == "cp1252" || label == "x-cp1252") {
    return windows_1252(body);
  }
  if (label == "utf-16le" || label == "utf-16") return utf16(body, true);
  if (label == "utf-16be") return utf16(body, false);
  if (auto text = through_iconv(body, label)) return std::move(*text);
  return utf8_lossy(body);
}

namespace detail {

asio::awaitable<Result<json::Value>> get_list_document(
    http::Client client, std::string url, std::string token,
    std::optional<std::chrono::milliseconds> timeout) {
  http::Request request;
  request.url = std::move(url);
  request.headers = session_headers_for(token);
  request.total_timeout = timeout;
  Result<http::ResponseStream> response = co_await client.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  const std::uint16_t status = response->status();
  if (!is_success(status)) co_return fail(request_failed(status, co_await read_text(*response)));
  Result<std::string> body = co_await response->read_all();
  if (!body) co_return fail(std::move(body.error()));
  Result<json::Value> doc = json::parse(*body);
  if (!doc) co_return fail(fmt::format("{}: {}", kDecodeError, doc.error()));
  co_return doc;
}

}  // namespace detail

ApiClient::ApiClient(boost::asio::any_io_executor executor, std::string_view base_url,
                     std::string token, std::chrono::milliseconds timeout)
    : token_(std::move(token)), timeout_(timeout), client_(std::move(executor)) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

http::Headers ApiClient::session_headers() const { return session_headers_for(token_); }

asio::awaitable<Result<nlohmann::json>> ApiClient::get_json(std::string path) const {
  http::Request request;
  request.url = base_url_ + path;
  request.headers = session_headers();
  request.total_timeout = timeout_;
  Result<http::ResponseStream> response = co_await client_.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  const std::string body = co_await read_text(*response);
  const std::uint16_t status = response->status();
  if (status == 401) co_return fail("UNAUTHORIZED: " + body);
  if (!is_success(status)) co_return fail(request_failed(status, body));
  Result<json::Value> doc = json::parse(body);
  if (!doc) co_return fail(std::move(doc.error()));
  co_return json::to_nlohmann(*doc);
}

asio::awaitable<Result<std::vector<nlohmann::json>>> ApiClient::get_list(std::string path) const {
  std::string url = base_url_ + path;
  url += path.find('?') == std::string::npos ? "?" : "&";
  url += "page_size=999";
  co_return co_await get_list_resp(client_, std::move(url), token_, timeout_);
}

asio::awaitable<Result<std::vector<nlohmann::json>>> ApiClient::fetch_agents() const {
  co_return co_await get_list_resp(client_, base_url_ + "/v1/agent?page_size=999", token_,
                                   timeout_);
}

asio::awaitable<Result<AuthResponse>> ApiClient::sign_in(SignInRequest sign_in) const {
  http::Request request;
  request.method = "PUT";
  request.url = base_url_ + "/v1/sign";
  request.headers = {{"mov-client", "hub"}, {"Content-Type", "application/json"}};
  request.body = to_json(sign_in);
  request.total_timeout = timeout_;
  Result<http::ResponseStream> response = co_await client_.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  const std::uint16_t status = response->status();
  if (!is_success(status)) {
    co_return fail(fmt::format("Sign-in failed (HTTP {}): {}", status_text(status),
                               co_await read_text(*response)));
  }
  Result<std::string> body = co_await response->read_all();
  if (!body) co_return fail(std::move(body.error()));
  Result<AuthResponse> auth = json::read<AuthResponse>(*body);
  if (!auth) co_return fail(std::string(kDecodeError));
  co_return auth;
}

}  // namespace movra_hub_core::entity::api_client
