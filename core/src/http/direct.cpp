#include "direct.hpp"

#include <brotli/decode.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "kel_utils/ascii.hpp"
#include "movra_hub_core/http/text.hpp"
#include "movra_hub_core/log.hpp"

namespace movra_hub_core::http::detail {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using kel_utils::ascii_iequals;

namespace {

// Idle connections kept per origin on one loop.
constexpr std::size_t kIdlePerOrigin = 64;
// An idle connection older than this is not used again: servers close theirs after a minute or
// two, and a request sent on one they have just closed costs a retry.
constexpr auto kMaxIdleAge = std::chrono::seconds(118);
// An idle connection is watched once it has been idle this long.
constexpr auto kWatchAfter = std::chrono::milliseconds(5);
constexpr std::uint32_t kHeaderLimit = 100 * 1024;
// What one read of a body asks for at most.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::string_view kLogTarget = "movra_hub_core::http::client";

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool has_dot_segment(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t next = std::min(path.find('/', at + 1), path.size());
    const std::string_view segment = path.substr(at + 1, next - at - 1);
    if (segment == "." || segment == "..") return true;
    at = next;
  }
  return false;
}

}  // namespace

std::optional<DirectTarget> direct_target(const std::string& url) {
  DirectTarget t;
  std::string_view rest = url;
  if (rest.size() > 7 && ascii_iequals(rest.substr(0, 7), "http://")) {
    rest.remove_prefix(7);
  } else if (rest.size() > 8 && ascii_iequals(rest.substr(0, 8), "https://")) {
    t.tls = true;
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;
  }
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && !authority.starts_with(':')) return std::nullopt;
    v6 = true;
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return std::nullopt;
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
  }
  if (authority.starts_with(':')) port = authority.substr(1);
  if (host.empty() || port.size() > 5) return std::nullopt;
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  t.host.assign(host);
  std::ranges::transform(t.host, t.host.begin(), kel_utils::ascii_lower);
  if (!v6 && !std::ranges::all_of(t.host, host_char)) return std::nullopt;
  const char* fallback = t.tls ? "443" : "80";
  if (port.empty()) {
    t.port = fallback;
  } else {
    const unsigned long n = std::stoul(std::string(port));
    if (n == 0 || n > 65535) return std::nullopt;
    t.port = std::to_string(n);
  }
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  t.origin = (t.tls ? "https://" : "http://") + t.host_header + ":" + t.port;
  if (t.port != fallback) t.host_header += ":" + t.port;
  rest = rest.substr(0, rest.find('#'));
  if (!rest.starts_with('/')) t.path = "/";
  t.path += rest;
  // curl resolves "." and ".." segments; this transport leaves such a URL to it.
  if (has_dot_segment(t.path)) return std::nullopt;
  return t;
}

bool proxy_applies(const ProxyEnv& proxy, const DirectTarget& target) {
  if ((target.tls ? proxy.https : proxy.http).empty()) return false;
  std::string_view list = proxy.no_proxy;
  while (!list.empty()) {
    const std::size_t cut = std::min(list.find_first_of(", \t"), list.size());
    std::string entry(list.substr(0, cut));
    list.remove_prefix(std::min(cut + 1, list.size()));
    if (entry.empty()) continue;
    std::ranges::transform(entry, entry.begin(), kel_utils::ascii_lower);
    if (entry == "*") return false;
    if (entry.find('/') != std::string::npos) return true;  // an address range: curl judges it
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    while (entry.starts_with('.')) entry.erase(0, 1);
    while (entry.ends_with('.')) entry.pop_back();
    if (entry.empty()) continue;
    if (target.host == entry) return false;
    if (target.host.size() > entry.size() && target.host.ends_with(entry) &&
        target.host[target.host.size() - entry.size() - 1] == '.') {
      return false;
    }
  }
  return true;
}

// ---- TLS ----------------------------------------------------------------------------------------

TlsContext::TlsContext() = default;
TlsContext::~TlsContext() = default;

ssl::context* TlsContext::get(std::string& error) {
  std::call_once(made_, [this] {
    try {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      SSL_CTX* native = ctx->native_handle();
      if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
          SSL_CTX_set_default_verify_paths(native) != 1) {
        error_ = "could not set up TLS";
        return;
      }
      ctx->set_verify_mode(ssl::verify_peer);
      ctx_ = std::move(ctx);
    } catch (const std::exception& e) {
      error_ = std::string("could not set up TLS: ") + e.what();
    }
  });
  if (!ctx_) error = error_;
  return ctx_.get();
}

// ---- connections --------------------------------------------------------------------------------

struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;  // over `socket`, for https
  beast::flat_buffer buffer;
  std::string origin;
  Clock::time_point idle_since;
  std::uint64_t id = 0;   // which give to the pool this is, while idle
  bool watched = false;   // a read wait is on it, while idle
  bool answered = false;  // an exchange ended well on it

  ~Connection() {
    // OpenSSL spoils the session of a TLS connection freed without a goodbye; one that carried
    // answers well keeps it for the next connection (we close without waiting for the peer's).
    if (tls && answered) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN);
  }

  void close() {
    error_code ec;
    socket.close(ec);
  }
};

DirectPool::DirectPool(asio::any_io_executor strand, std::shared_ptr<TlsContext> tls)
    : strand_(std::move(strand)), tls_(std::move(tls)) {}

DirectPool::~DirectPool() {
  for (auto& [origin, session] : sessions_) SSL_SESSION_free(static_cast<SSL_SESSION*>(session));
}

namespace {

// Whether bytes or the peer's close arrived on `c` since its last answer: on the socket, in its
// read buffer, or held by TLS.
bool stray_input(Connection& c) {
  if (c.buffer.size() > 0) return true;
  if (c.tls) {
    SSL* native = c.tls->native_handle();
    if (SSL_has_pending(native) || BIO_ctrl_pending(SSL_get_rbio(native)) > 0) return true;
  }
  char byte;
  const ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

std::unique_ptr<Connection> DirectPool::take(const std::string& origin) {
  auto it = idle_.find(origin);
  if (it == idle_.end()) return nullptr;
  const auto now = Clock::now();
  while (!it->second.empty()) {
    std::unique_ptr<Connection> c = std::move(it->second.back());
    it->second.pop_back();
    if (c->watched) {
      error_code ec;
      c->socket.cancel(ec);
    }
    if (now - c->idle_since >= kMaxIdleAge) continue;
    if (stray_input(*c)) {
      MOVRA_DEBUG("direct: an idle connection to {} was closed or sent bytes; not used", origin);
      continue;
    }
    return c;
  }
  return nullptr;
}

void DirectPool::give(std::unique_ptr<Connection> c, const std::shared_ptr<ClientCore>& owner) {
  auto& list = idle_[c->origin];
  if (list.size() >= kIdlePerOrigin || c->buffer.size() > 0) return;
  c->idle_since = Clock::now();
  c->id = ++given_;
  c->watched = false;
  const auto due = c->idle_since + kWatchAfter;
  list.push_back(std::move(c));
  if (owner_.expired()) owner_ = owner;
  if (!watch_due_) arm_watch(due);
}

void DirectPool::arm_watch(Clock::time_point at) {
  watch_due_ = true;
  if (!watch_timer_) watch_timer_.emplace(strand_);
  watch_timer_->expires_at(at);
  watch_timer_->async_wait([owner = owner_](error_code ec) {
    if (ec) return;
    if (auto core = owner.lock()) core->direct->watch_idle();
  });
}

void DirectPool::watch_idle() {
  watch_due_ = false;
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (auto& [origin, list] : idle_) {
    std::erase_if(list, [&](std::unique_ptr<Connection>& c) {
      if (c->watched) return false;
      if (now - c->idle_since < kWatchAfter) {
        next = std::min(next, c->idle_since + kWatchAfter);
        return false;
      }
      if (stray_input(*c)) return true;
      c->watched = true;
      c->socket.async_wait(tcp::socket::wait_read,
                           [owner = owner_, which = c.get(), id = c->id](error_code ec) {
                             if (ec == asio::error::operation_aborted) return;
                             if (auto core = owner.lock()) core->direct->drop_idle(which, id);
                           });
      return false;
    });
  }
  if (next != Clock::time_point::max()) arm_watch(next);
}

void DirectPool::drop_idle(const Connection* which, std::uint64_t id) {
  for (auto& [origin, list] : idle_) {
    const auto it = std::ranges::find_if(list, [&](const std::unique_ptr<Connection>& c) {
      return c.get() == which && c->id == id;
    });
    if (it == list.end()) continue;
    MOVRA_DEBUG("direct: an idle connection to {} was closed or sent bytes; dropped", origin);
    list.erase(it);
    return;
  }
}

void DirectPool::remember_session(Connection& c) {
  if (!c.tls) return;
  // Taken after an answer: TLS 1.3 hands out its tickets after the handshake.
  SSL* native = c.tls->native_handle();
  SSL_SESSION* current = SSL_get0_session(native);
  if (current && current != session(c.origin) && SSL_SESSION_is_resumable(current)) {
    keep_session(c.origin, SSL_get1_session(native));
  }
}

void* DirectPool::session(const std::string& origin) const {
  auto it = sessions_.find(origin);
  return it == sessions_.end() ? nullptr : it->second;
}

void DirectPool::keep_session(const std::string& origin, void* session) {
  auto& slot = sessions_[origin];
  if (slot) SSL_SESSION_free(static_cast<SSL_SESSION*>(slot));
  slot = session;
}

// ---- decoding -----------------------------------------------------------------------------------

namespace {

// What one decoding step may hand on: the reader then takes it before the next step runs, so a
// small compressed body never becomes one huge string.
constexpr std::size_t kDecodeSlice = 64 * 1024;

class Decoder {
 public:
  enum class Step {
    drained,  // `in` is used up and nothing decoded is held back
    more,     // `out` is full: call again, with what is left of `in` (it may be empty)
    failed,   // `error` says why
  };
  virtual ~Decoder() = default;
  // Decodes from the front of `in` (consumed as it goes), appending to `out` until it holds
  // about `limit` bytes.
  virtual Step feed(std::string_view& in, std::string& out, std::size_t limit,
                    std::string& error) = 0;
};

class ZlibDecoder final : public Decoder {
 public:
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) { init(gzip ? 15 + 32 : 15); }
  ~ZlibDecoder() override { inflateEnd(&z_); }

  Step feed(std::string_view& in, std::string& out, std::size_t limit,
            std::string& error) override {
    if (done_) {  // bytes after the end of the stream are ignored, as curl does
      in = {};
      return Step::drained;
    }
    std::array<unsigned char, 16384> block;
    const std::string_view given = in;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    const auto consumed = [&] { in.remove_prefix(in.size() - z_.avail_in); };
    for (;;) {
      z_.next_out = block.data();
      z_.avail_out = block.size();
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      if (rc == Z_DATA_ERROR && !gzip_ && !raw_ && z_.total_out == 0) {
        // "deflate" sent without its zlib wrapper, as some servers do: start again raw.
        inflateEnd(&z_);
        raw_ = true;
        init(-15);
        in = given;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        continue;
      }
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        error = std::string("could not decode the answer: ") + (z_.msg ? z_.msg : "bad data");
        return Step::failed;
      }
      out.append(reinterpret_cast<const char*>(block.data()), block.size() - z_.avail_out);
      if (rc == Z_STREAM_END) {
        done_ = true;
        in = {};
        return Step::drained;
      }
      // inflate stops short of a full block only once the input is used up.
      const bool full_block = z_.avail_out == 0;
      consumed();
      if (!full_block) return Step::drained;
      if (out.size() >= limit) return Step::more;
    }
  }

 private:
  void init(int window) {
    z_ = {};
    inflateInit2(&z_, window);
  }
  z_stream z_{};
  bool gzip_;
  bool raw_ = false;
  bool done_ = false;
};

class BrotliDecoder final : public Decoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

  Step feed(std::string_view& in, std::string& out, std::size_t limit,
            std::string& error) override {
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    for (;;) {
      std::array<std::uint8_t, 16384> block;
      std::uint8_t* next_out = block.data();
      std::size_t avail_out = block.size();
      const auto rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out,
                                                    &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(block.data()), block.size() - avail_out);
      in.remove_prefix(in.size() - avail_in);
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        error = "could not decode the answer: bad brotli data";
        return Step::failed;
      }
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) in = {};
      if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return Step::drained;
      if (out.size() >= limit) return Step::more;
    }
  }

 private:
  BrotliDecoderState* state_;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) { ZSTD_initDStream(stream_); }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  Step feed(std::string_view& in, std::string& out, std::size_t limit,
            std::string& error) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      std::array<char, 16384> block;
      ZSTD_outBuffer output{block.data(), block.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
      if (ZSTD_isError(rc)) {
        error = std::string("could not decode the answer: ") + ZSTD_getErrorName(rc);
        return Step::failed;
      }
      out.append(block.data(), output.pos);
      in.remove_prefix(input.pos);
      input = {in.data(), in.size(), 0};
      if (in.empty() && output.pos < output.size) return Step::drained;
      if (out.size() >= limit) return Step::more;
    }
  }

 private:
  ZSTD_DStream* stream_;
};

// The decoder of a Content-Encoding value; nullptr for identity; `error` for a coding this
// client does not know (curl refuses those too).
std::unique_ptr<Decoder> decoder_for(std::string_view coding, std::string& error) {
  coding = trim_ows(coding);
  if (coding.empty() || ascii_iequals(coding, "identity")) return nullptr;
  if (ascii_iequals(coding, "gzip") || ascii_iequals(coding, "x-gzip")) {
    return std::make_unique<ZlibDecoder>(true);
  }
  if (ascii_iequals(coding, "deflate")) return std::make_unique<ZlibDecoder>(false);
  if (ascii_iequals(coding, "br")) return std::make_unique<BrotliDecoder>();
  if (ascii_iequals(coding, "zstd")) return std::make_unique<ZstdDecoder>();
  error = "unrecognized content encoding: " + std::string(coding);
  return nullptr;
}

// ---- the answer parser --------------------------------------------------------------------------

// A byte below 0x20 other than tab, or DEL.
bool is_control(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return (b < 0x20 && b != '\t') || b == 0x7F;
}

// Drops, from the answer head at the start of `buffer`, every header line holding a control
// byte (a bare CR above all, which a lenient reader could take for a line break): the parser
// would refuse the whole answer for one such header. Nothing is done until the whole head is in.
void drop_fields_with_control_bytes(beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return;
  const std::string_view head = bytes.substr(0, end + 2);  // every line with its CRLF
  const std::size_t first = head.find("\r\n") + 2;         // the status line stays
  const auto dirty = [](std::string_view line) {
    return std::any_of(line.begin(), line.end(), is_control);
  };
  bool any = false;
  for (std::size_t at = first; at < head.size() && !any;) {
    const std::size_t eol = head.find("\r\n", at);
    any = dirty(head.substr(at, eol - at));
    at = eol + 2;
  }
  if (!any) return;  // the usual case
  std::string kept(head.substr(0, first));
  std::size_t at = first;
  while (at < head.size()) {
    const std::size_t eol = head.find("\r\n", at);
    const std::string_view line = head.substr(at, eol - at);
    if (!dirty(line)) {
      kept.append(line).append("\r\n");
    } else {
      MOVRA_DEBUG("direct: dropped an answer header holding a control byte: {}",
                  line.substr(0, line.find(':')));
    }
    at = eol + 2;
  }
  kept.append(bytes.substr(end + 2));  // the blank line and whatever followed it
  buffer.consume(buffer.size());
  const auto room = buffer.prepare(kept.size());
  std::memcpy(room.data(), kept.data(), kept.size());
  buffer.commit(kept.size());
}

// Reads until the answer head is whole in `buffer`: its blank line in, or more than the limit
// in (the parser then says so). Returns the read's error when the peer stopped first.
template <class Stream>
asio::awaitable<error_code> read_whole_head(Stream& stream, beast::flat_buffer& buffer) {
  std::size_t searched = 0;  // the blank line does not begin before this
  for (;;) {
    const auto data = buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (bytes.find("\r\n\r\n", searched) != std::string_view::npos || bytes.size() > kHeaderLimit) {
      co_return error_code{};
    }
    searched = bytes.size() < 3 ? 0 : bytes.size() - 3;
    error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(16 * 1024), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) co_return ec;
  }
}

// Headers go straight into our list in wire order, body bytes into `sink`.
class AnswerParser final : public beast::http::basic_parser<false> {
 public:
  AnswerParser() {
    header_limit(kHeaderLimit);
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
  }
  int status = 0;
  Headers headers;
  std::string* sink = nullptr;

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    headers.push_back(Header{std::string(name), std::string(trim_ows(value))});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    if (sink) sink->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    if (sink) sink->append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

bool always_has_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The request head, written once per hop. The body goes beside it, not copied into it.
std::string request_head(const Request& r, const DirectTarget& target, bool& close_asked) {
  std::size_t size = r.method.size() + target.path.size() + target.host_header.size() + 96;
  for (const auto& h : r.headers) size += h.name.size() + h.value.size() + 4;
  std::string head;
  head.reserve(size);
  head += r.method;
  head += ' ';
  head += target.path;
  head += " HTTP/1.1\r\n";
  bool has_host = false, has_accept = false, has_coding = false;
  for (const auto& h : r.headers) {
    has_host = has_host || ascii_iequals(h.name, "Host");
  }
  if (!has_host) {
    head += "Host: ";
    head += target.host_header;
    head += "\r\n";
  }
  close_asked = false;
  for (const auto& h : r.headers) {
    // Framing is ours: the body is sent with its own Content-Length.
    if (ascii_iequals(h.name, "Content-Length") || ascii_iequals(h.name, "Transfer-Encoding")) {
      continue;
    }
    has_accept = has_accept || ascii_iequals(h.name, "Accept");
    has_coding = has_coding || ascii_iequals(h.name, "Accept-Encoding");
    if (ascii_iequals(h.name, "Connection")) {
      std::string value = h.value;
      std::ranges::transform(value, value.begin(), kel_utils::ascii_lower);
      close_asked = close_asked || value.find("close") != std::string::npos;
    }
    head += h.name;
    const std::string_view value = trim_ows(h.value);
    if (value.empty()) {
      head += ":\r\n";
    } else {
      head += ": ";
      head += value;
      head += "\r\n";
    }
  }
  if (!has_accept) head += "Accept: */*\r\n";
  if (r.decompress && !has_coding) head += "Accept-Encoding: deflate, gzip, br, zstd\r\n";
  if (r.method != "HEAD" && (!r.body.empty() || always_has_body(r.method))) {
    head += "Content-Length: ";
    head += std::to_string(r.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// The peer ended the stream (a TLS one with its goodbye or without).
bool peer_gone(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// A coding the answer's Transfer-Encoding names other than chunked (and the no-op identity).
std::optional<std::string> other_transfer_coding(const Headers& headers) {
  for (const Header& h : headers) {
    if (!ascii_iequals(h.name, "Transfer-Encoding")) continue;
    std::string_view list = h.value;
    while (!list.empty()) {
      const std::size_t cut = std::min(list.find(','), list.size());
      const std::string_view coding = trim_ows(list.substr(0, cut));
      list.remove_prefix(std::min(cut + 1, list.size()));
      if (!coding.empty() && !ascii_iequals(coding, "chunked") &&
          !ascii_iequals(coding, "identity")) {
        return std::string(coding.substr(0, 64));
      }
    }
  }
  return std::nullopt;
}

bool is_redirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// How one exchange on one connection went.
struct Outcome {
  enum class Kind { Done, Redirect, Failed } kind = Kind::Failed;
  bool keep = false;             // the connection may serve another request
  bool before_any_byte = false;  // failed before a byte of the answer arrived
  bool nothing_sent = false;     // failed before a byte of the request went out
  std::string error;
  std::string location;  // Redirect: the resolved target
  int code = 0;
};

// Whether a request that failed on a kept-alive connection goes out once more on a new one
// (RFC 9110 section 9.2.2). The server may have closed the connection just as it was taken. A
// request that may have reached the server goes again only when repeating it is harmless: a
// POST sent twice is paid twice. Once any answer byte came, interim ones included, never.
bool retryable(const Outcome& out, bool reused, std::string_view method) {
  if (out.kind != Outcome::Kind::Failed || !reused || !out.before_any_byte) return false;
  return out.nothing_sent || idempotent(method);
}

}  // namespace

// ---- DirectTransfer: the reader's side ----------------------------------------------------------

namespace {

struct CancelDirect {
  std::weak_ptr<DirectTransfer> transfer;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto t = transfer.lock()) t->cancel();
  }
};

}  // namespace

DirectTransfer::DirectTransfer(std::shared_ptr<ClientCore> c, Request r, DirectTarget t)
    : core(std::move(c)), request(std::move(r)), target(std::move(t)) {}

DirectTransfer::~DirectTransfer() = default;

void DirectTransfer::begin(Waiter<HeadResult> waiter, asio::cancellation_slot slot) {
  {
    std::lock_guard lock(mu);
    head_waiter = std::move(waiter);
    if (slot.is_connected()) slot.emplace<CancelDirect>(weak_from_this());
  }
  start_direct(shared_from_this());
}

std::optional<ChunkResult> DirectTransfer::take_locked(std::unique_lock<std::mutex>& lock) {
  return take_buffered(*this, lock, parked, wake_queued, [this] { post_wake(); });
}

std::optional<ChunkResult> DirectTransfer::try_take() {
  std::unique_lock lock(mu);
  return take_locked(lock);
}

void DirectTransfer::wait_chunk(Waiter<ChunkResult> waiter, asio::cancellation_slot slot) {
  std::unique_lock lock(mu);
  if (auto ready = take_locked(lock)) {
    waiter.complete(std::move(*ready));
    return;
  }
  if (chunk_waiter) {
    lock.unlock();
    waiter.complete(fail("another read of this response is already waiting"));
    return;
  }
  chunk_waiter = std::move(waiter);
  if (slot.is_connected()) slot.emplace<CancelDirect>(weak_from_this());
}

void DirectTransfer::cancel() {
  if (cancel_reader(*this)) {
    asio::post(core->strand, [t = shared_from_this()] {
      if (t->conn) t->conn->close();
      if (t->wake) t->wake->cancel();
    });
  }
}

std::size_t DirectTransfer::peak_buffered() const {
  std::lock_guard lock(mu);
  return peak;
}

void DirectTransfer::post_wake() {
  asio::post(core->strand, [t = shared_from_this()] {
    {
      std::lock_guard lock(t->mu);
      t->wake_queued = false;
    }
    if (t->wake) t->wake->cancel();
  });
}

// ---- the exchange, on the core's loop -----------------------------------------------------------

struct DirectRun : std::enable_shared_from_this<DirectRun> {
  DirectRun(std::shared_ptr<DirectTransfer> transfer, DirectPool& p)
      : t(std::move(transfer)), pool(p) {}
  std::shared_ptr<DirectTransfer> t;
  DirectPool& pool;
  Clock::time_point watch_due = Clock::time_point::max();
  Clock::time_point connect_started;
  std::optional<tcp::resolver> resolver;

  bool cancelled() const {
    std::lock_guard lock(t->mu);
    return t->cancelled;
  }
  bool stopped() const { return t->timed_out || cancelled(); }

  // ---- time-outs: one wait per request, moved only when a nearer limit appears

  Clock::time_point next_due() const {
    const Request& r = t->request;
    auto due = Clock::time_point::max();
    if (r.total_timeout) due = std::min(due, t->started + *r.total_timeout);
    if (t->connecting && r.connect_timeout)
      due = std::min(due, connect_started + *r.connect_timeout);
    if (r.idle_timeout) due = std::min(due, t->last_activity + *r.idle_timeout);
    return due;
  }

  void watch() {
    const auto due = next_due();
    if (due == Clock::time_point::max() || due >= watch_due) return;
    watch_due = due;
    if (!t->watchdog) t->watchdog.emplace(pool.strand());
    t->watchdog->expires_at(due);
    t->watchdog->async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->watch_due = Clock::time_point::max();
      self->on_watchdog();
    });
  }

  void on_watchdog() {
    if (t->timed_out) return;
    const Request& r = t->request;
    const auto now = Clock::now();
    bool parked;
    {
      std::lock_guard lock(t->mu);
      parked = t->parked;
      if (t->finished) return;
    }
    if (r.total_timeout && now >= t->started + *r.total_timeout) {
      t->timed_out = "request timed out after " + ms_text(*r.total_timeout);
    } else if (t->connecting && r.connect_timeout && now >= connect_started + *r.connect_timeout) {
      t->timed_out = "connect timed out after " + ms_text(*r.connect_timeout);
    } else if (r.idle_timeout && !parked && now - t->last_activity >= *r.idle_timeout) {
      t->timed_out = "timed out waiting for data: nothing received for " + ms_text(*r.idle_timeout);
    } else {
      if (parked) t->last_activity = now;  // waiting for our own reader, not for the server
      watch();
      return;
    }
    if (t->conn) t->conn->close();
    if (resolver) resolver->cancel();
    if (t->wake) t->wake->cancel();
  }

  // Why an operation failed: the time-out or cancellation that cut it, else `what`.
  std::string why(std::string what) const {
    if (t->timed_out) return *t->timed_out;
    if (cancelled()) return "request cancelled";
    return what;
  }

  // ---- the reader

  void deliver(std::string& bytes) {
    if (bytes.empty()) return;
    std::unique_lock lock(t->mu);
    if (t->cancelled) {
      bytes.clear();
      return;
    }
    if (t->chunk_waiter) {
      auto waiter = std::move(t->chunk_waiter);
      lock.unlock();
      waiter.complete(ChunkResult(std::in_place, std::move(bytes)));
      bytes.clear();
      return;
    }
    if (t->buffer.empty()) {
      t->buffer = std::move(bytes);
    } else {
      t->buffer += bytes;
    }
    bytes.clear();
    t->peak = std::max(t->peak, t->buffer.size());
  }

  // Waits while the reader holds too much unread.
  asio::awaitable<void> hold_back() {
    {
      std::lock_guard lock(t->mu);
      if (t->buffer.size() < kMaxBuffered || t->cancelled) co_return;
      t->parked = true;
    }
    if (!t->wake) t->wake.emplace(pool.strand());
    t->wake->expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await t->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(t->mu);
    t->parked = false;
    t->last_activity = Clock::now();
  }

  void finish(std::optional<std::string> error) {
    if (t->watchdog) t->watchdog->cancel();
    Waiter<HeadResult> head;
    Waiter<ChunkResult> chunk;
    {
      std::lock_guard lock(t->mu);
      t->finished = true;
      t->error = error;
      head = std::move(t->head_waiter);
      if (t->buffer.empty()) chunk = std::move(t->chunk_waiter);
    }
    if (head) head.complete(fail(error ? *error : std::string("the server sent no answer")));
    if (chunk) chunk.complete(error ? ChunkResult(fail(*error)) : ChunkResult(std::nullopt));
  }

  // ---- connecting

  asio::awaitable<Result<std::unique_ptr<Connection>>> open() {
    const DirectTarget& target = t->target;
    auto c = std::make_unique<Connection>(pool.strand());
    c->origin = target.origin;
    t->conn = c.get();
    t->connecting = true;
    connect_started = Clock::now();
    watch();
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    const unsigned short port = static_cast<unsigned short>(std::stoul(target.port));
    if (const auto address = asio::ip::make_address(target.host, ec); !ec) {
      endpoints.emplace_back(address, port);
    } else {
      resolver.emplace(pool.strand());
      auto results = co_await resolver->async_resolve(
          target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
      resolver.reset();
      if (ec || t->timed_out || cancelled()) {
        co_return fail(why("could not resolve host " + target.host + ": " + ec.message()));
      }
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    co_await asio::async_connect(c->socket, endpoints,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec || t->timed_out || cancelled()) {
      co_return fail(why("could not connect to " + target.host + " port " + target.port + ": " +
                         ec.message()));
    }
    c->socket.set_option(tcp::no_delay(true), ec);
    if (target.tls) {
      std::string error;
      ssl::context* ctx = pool.tls().get(error);
      if (!ctx) co_return fail(error);
      c->tls = std::make_unique<ssl::stream<tcp::socket&>>(c->socket, *ctx);
      SSL* native = c->tls->native_handle();
      asio::ip::make_address(target.host, ec);
      if (ec) {  // a name, not an address
        SSL_set_tlsext_host_name(native, target.host.c_str());
        SSL_set1_host(native, target.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target.host.c_str());
      }
      if (void* session = pool.session(target.origin)) {
        SSL_set_session(native, static_cast<SSL_SESSION*>(session));
      }
      ec = {};
      co_await c->tls->async_handshake(ssl::stream_base::client,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec || t->timed_out || cancelled()) {
        const long verify = SSL_get_verify_result(native);
        if (!t->timed_out && !cancelled() && verify != X509_V_OK) {
          co_return fail("TLS certificate of " + target.host +
                         " not accepted: " + X509_verify_cert_error_string(verify));
        }
        co_return fail(why("TLS handshake with " + target.host + " failed: " + ec.message()));
      }
    }
    t->connecting = false;
    co_return c;
  }

  // ---- one exchange on one connection

  template <class Stream>
  asio::awaitable<Outcome> exchange(Stream& stream, Connection& c, const std::string& head,
                                    bool close_asked, int redirects) {
    Outcome out;
    out.before_any_byte = true;
    const Request& r = t->request;
    error_code ec;
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(r.body)};
    const std::size_t sent =
        co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped()) {
      out.before_any_byte = true;
      out.nothing_sent = sent == 0;
      out.error = why("failed to send the request: " + ec.message());
      co_return out;
    }
    t->last_activity = Clock::now();

    // The head, past any interim (1xx) answers; an interim answer counts as answer bytes.
    std::optional<AnswerParser> parser;
    for (;;) {
      parser.emplace();
      if (r.method == "HEAD") parser->skip(true);
      const error_code read_error = co_await read_whole_head(stream, c.buffer);
      t->last_activity = Clock::now();
      out.before_any_byte = out.before_any_byte && c.buffer.size() == 0;
      drop_fields_with_control_bytes(c.buffer);
      // The head alone: body bytes that came with it stay in the buffer for the body's reads.
      parser->eager(false);
      if (c.buffer.size() > 0) c.buffer.consume(parser->put(c.buffer.data(), ec));
      if (!parser->is_header_done() || stopped()) {
        out.before_any_byte = out.before_any_byte && read_error;
        if (out.before_any_byte && peer_gone(read_error)) {
          out.error = why("Empty reply from server");
        } else {
          // A parse error says most; else why the head stopped short.
          if (ec == beast::http::error::need_more || !ec) {
            ec = peer_gone(read_error) ? error_code(beast::http::error::partial_message)
                 : read_error          ? read_error
                                       : error_code(beast::http::error::header_limit);
          }
          out.error = why("could not read the answer: " + ec.message());
        }
        co_return out;
      }
      parser->eager(true);
      if (parser->status >= 200 || parser->status == 101 || parser->status < 100) break;
    }
    AnswerParser& p = *parser;

    if (is_redirect(p.status) && redirects < kMaxRedirects) {
      if (const auto location = find_header(p.headers, "Location")) {
        auto target = resolve_location(r.url, std::string(*location));
        if (target && origin_of(*target) == origin_of(r.url)) {
          out.kind = Outcome::Kind::Redirect;
          out.location = std::move(*target);
          out.code = p.status;
          // A body still to come is not read for nothing: the connection goes instead.
          out.keep = p.is_done() && p.keep_alive() && !close_asked && c.buffer.size() == 0;
          co_return out;
        }
      }
    }

    // A transfer coding besides chunked would reach the reader still coded, as if plain.
    if (auto coding = p.is_done() ? std::nullopt : other_transfer_coding(p.headers)) {
      finish("unsupported transfer coding: " + *coding);
      out.kind = Outcome::Kind::Done;
      co_return out;
    }

    std::unique_ptr<Decoder> decoder;
    if (r.decompress && !p.is_done()) {
      if (const auto coding = find_header(p.headers, "Content-Encoding")) {
        std::string error;
        decoder = decoder_for(*coding, error);
        if (!error.empty()) {
          finish(error);
          out.kind = Outcome::Kind::Done;
          co_return out;
        }
      }
    }

    // The head goes to the caller now; the body follows as it comes.
    {
      Waiter<HeadResult> waiter;
      {
        std::lock_guard lock(t->mu);
        waiter = std::move(t->head_waiter);
      }
      if (waiter) {
        waiter.complete(Head{static_cast<std::uint16_t>(p.status), std::move(p.headers)});
      }
    }

    // The body: each read is parsed here and what it held goes to the reader at once (Beast's
    // own read would keep reading while a chunk's closing CRLF waits for the next chunk).
    std::string raw;
    p.sink = &raw;
    error_code read_error;  // how the last read ended
    for (;;) {
      ec = {};
      // A body that ended with its head (204, 304, a length of 0) takes nothing more: bytes after
      // it are not this answer's, and cost the connection below.
      if (c.buffer.size() > 0 && !p.is_done()) {
        c.buffer.consume(p.put(c.buffer.data(), ec));
        if (ec == beast::http::error::need_more) ec = {};
        // What the parser leaves is part of a chunk line or trailer: bounded like a head.
        if (!ec && c.buffer.size() > kHeaderLimit) ec = beast::http::error::header_limit;
      }
      if (!ec && !p.is_done() && peer_gone(read_error)) {
        p.put_eof(ec);  // ends a body that runs to the close; cuts any other short
        if (!ec && !p.is_done()) ec = beast::http::error::partial_message;
      }
      if (!decoder) {
        deliver(raw);
      } else if (!raw.empty() && !co_await decode_and_hand_on(raw, *decoder, out.error)) {
        co_return out;
      }
      if (ec) {
        out.error = why("the answer ended early: " + ec.message());
        co_return out;
      }
      if (p.is_done()) break;
      // The end of the stream or a failed read is final: it is never read again.
      if (read_error) {
        out.error = why("the answer ended early: " + read_error.message());
        co_return out;
      }
      co_await hold_back();
      if (stopped()) {
        out.error = why("request cancelled");
        co_return out;
      }
      const std::size_t n = co_await stream.async_read_some(
          c.buffer.prepare(kReadSize), asio::redirect_error(asio::use_awaitable, read_error));
      c.buffer.commit(n);
      t->last_activity = Clock::now();
    }
    out.kind = Outcome::Kind::Done;
    out.keep = p.keep_alive() && !close_asked && c.buffer.size() == 0;
    co_return out;
  }

  // Decodes `raw` body bytes and hands them on to the reader one bounded slice at a time, each
  // waited for like a read when the reader holds too much. False when decoding failed (`error`
  // says why) or the request was stopped meanwhile.
  asio::awaitable<bool> decode_and_hand_on(std::string& raw, Decoder& decoder, std::string& error) {
    std::string_view in = raw;
    std::string decoded;
    for (;;) {
      const Decoder::Step step = decoder.feed(in, decoded, kDecodeSlice, error);
      if (step == Decoder::Step::failed) co_return false;
      deliver(decoded);
      if (step == Decoder::Step::drained) break;
      // The next slice comes from memory, not the network: the loop's other work (the relay
      // writing to its client above all) has its turn first, as it would between reads.
      co_await asio::post(pool.strand(), asio::use_awaitable);
      co_await hold_back();
      if (stopped()) {
        error = why("request cancelled");
        co_return false;
      }
    }
    raw.clear();
    co_return true;
  }

  // ---- the request, hop by hop

  asio::awaitable<void> run() {
    t->started = t->last_activity = Clock::now();
    watch();
    int redirects = 0;
    for (;;) {
      bool close_asked = false;
      const std::string head = request_head(t->request, t->target, close_asked);
      Outcome out;
      for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> c;
        if (attempt == 0) c = pool.take(t->target.origin);
        const bool reused = c != nullptr;
        if (!c) {
          auto made = co_await open();
          if (!made) {
            t->conn = nullptr;
            finish(std::move(made.error()));
            co_return;
          }
          c = std::move(*made);
        }
        t->conn = c.get();
        if (c->tls) {
          out = co_await exchange(*c->tls, *c, head, close_asked, redirects);
        } else {
          out = co_await exchange(c->socket, *c, head, close_asked, redirects);
        }
        t->conn = nullptr;
        if (retryable(out, reused, t->request.method) && !stopped()) continue;
        if (out.kind == Outcome::Kind::Done) {
          c->answered = true;
          pool.remember_session(*c);
        }
        if (out.keep && !cancelled()) pool.give(std::move(c), t->core);
        break;
      }
      if (out.kind == Outcome::Kind::Redirect) {
        rewrite_for_redirect(t->request, out.code);
        auto next = direct_target(out.location);
        if (!next) {
          finish("could not follow the redirect to " + out.location);
          co_return;
        }
        t->request.url = std::move(out.location);
        t->target = std::move(*next);
        ++redirects;
        continue;
      }
      {
        std::lock_guard lock(t->mu);
        if (t->finished) co_return;  // ended with an error already given
      }
      if (out.kind == Outcome::Kind::Done) {
        finish(std::nullopt);
      } else {
        finish(out.error);
      }
      co_return;
    }
  }
};

void start_direct(const std::shared_ptr<DirectTransfer>& t) {
  auto run = std::make_shared<DirectRun>(t, *t->core->direct);
  asio::co_spawn(t->core->strand, run->run(), [run](std::exception_ptr e) {
    if (!e) return;
    {
      std::lock_guard lock(run->t->mu);
      if (run->t->finished) return;
    }
    // Not expected; the reader must not wait for ever.
    run->t->conn = nullptr;
    run->finish("the request failed inside the HTTP client");
  });
}

}  // namespace movra_hub_core::http::detail
