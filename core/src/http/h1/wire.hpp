#pragma once
// Private to the HTTP client: HTTP/1.1 on the wire for the own client. The request head, the
// answer's head read whole, and the parser that hands body bytes on as they are parsed.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/url.hpp"
#include "movra_hub_core/http/client.hpp"
#include "movra_hub_core/http/text.hpp"

namespace movra_hub_core::http::detail {

inline constexpr std::uint32_t kHeaderLimit = 100 * 1024;

// The request head, written once per hop. The body goes beside it, not copied into it.
// `close_asked`: the caller's headers ask the server to close the connection after the answer.
std::string request_head(const Request& r, const Target& target, bool& close_asked);

// Drops, from the answer head at the start of `buffer`, every header line holding a control
// byte (a bare CR above all, which a lenient reader could take for a line break): the parser
// would refuse the whole answer for one such header. Nothing is done until the whole head is in.
void drop_fields_with_control_bytes(boost::beast::flat_buffer& buffer);

// Reads until the answer head is whole in `buffer`: its blank line in, or more than the limit
// in (the parser then says so). Returns the read's error when the peer stopped first.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_whole_head(
    Stream& stream, boost::beast::flat_buffer& buffer) {
  namespace asio = boost::asio;
  std::size_t searched = 0;  // the blank line does not begin before this
  for (;;) {
    const auto data = buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (bytes.find("\r\n\r\n", searched) != std::string_view::npos || bytes.size() > kHeaderLimit) {
      co_return boost::system::error_code{};
    }
    searched = bytes.size() < 3 ? 0 : bytes.size() - 3;
    boost::system::error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(16 * 1024), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) co_return ec;
  }
}

// Headers go straight into our list in wire order, body bytes into `sink`.
class AnswerParser final : public boost::beast::http::basic_parser<false> {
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
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                       boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int,
                        boost::system::error_code&) override {
    status = code;
  }
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code&) override {
    headers.push_back(Header{std::string(name), std::string(trim_ows(value))});
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    if (sink) sink->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code&) override {
    if (sink) sink->append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// The peer ended the stream (a TLS one with its goodbye or without).
bool peer_gone(const boost::system::error_code& ec);

// A coding the answer's Transfer-Encoding names other than chunked (and the no-op identity).
std::optional<std::string> other_transfer_coding(const Headers& headers);

}  // namespace movra_hub_core::http::detail
