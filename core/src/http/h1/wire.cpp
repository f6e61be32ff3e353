/*
 * Writes the request head and readies the answer's head for use. Control-byte cleaning works on
 * the raw buffer, so it has to run after the whole head is read and before the parser sees it. The
 * transfer-coding check works later, on the headers the parser has collected. The functions keep
 * no state between calls.
 */
#include "http/h1/wire.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/ssl/error.hpp>

#include "http/request.hpp"
#include "kel_utils/ascii.hpp"
#include "movra_hub_core/http/text.hpp"
#include "movra_hub_core/log.hpp"

namespace movra_hub_core::http::detail {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using kel_utils::ascii_iequals;

namespace {

constexpr std::string_view kLogTarget = "movra_hub_core::http::client";

// A byte below 0x20 other than tab, or DEL.
bool is_control(char ch) {
  // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes without
  // this cast.
  const auto b = static_cast<unsigned char>(ch);
  return (b < 0x20 && b != '\t') || b == 0x7F;
}

}  // namespace

void drop_fields_with_control_bytes(beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return;
  // Since `head` ends in CRLF, each find() below succeeds. With no header lines, `first` equals
  // head.size() and both loops are skipped.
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
  // The kept text is gathered in a separate string because `bytes`, `head` and `line` point into
  // the buffer, which is emptied and refilled below. Everything needed must be copied before
  // consume().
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
  // Body bytes may have arrived in the same read as the head; they are carried over unchanged.
  kept.append(bytes.substr(end + 2));  // the blank line and whatever followed it
  buffer.consume(buffer.size());
  const auto room = buffer.prepare(kept.size());
  std::memcpy(room.data(), kept.data(), kept.size());
  buffer.commit(kept.size());
}

std::string request_head(const Request& r, const Target& target, bool& close_asked) {
  // An estimate to avoid regrowing: 4 covers the ": " and CRLF of a header, 96 the fixed parts. A
  // longer head still fits, as the string grows.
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
    // Looked up in a pass of its own, because a default Host is written ahead of the caller's
    // headers.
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
      // Lowercased in a copy, so the header itself goes out as the caller wrote it. "Keep-Alive,
      // Close" sets close_asked, and a later Connection header does not clear it.
      std::string value = h.value;
      std::ranges::transform(value, value.begin(), kel_utils::ascii_lower);
      close_asked = close_asked || value.find("close") != std::string::npos;
    }
    head += h.name;
    const std::string_view value = trim_ows(h.value);
    // An empty value still sends the header, as "Name:".
    if (value.empty()) {
      head += ":\r\n";
    } else {
      head += ": ";
      head += value;
      head += "\r\n";
    }
  }
  if (!has_accept) head += "Accept: */*\r\n";
  // Offered when the answer is to be decompressed; the caller's own Accept-Encoding takes its
  // place.
  if (r.decompress && !has_coding) head += "Accept-Encoding: deflate, gzip, br, zstd\r\n";
  // An empty body still gets "Content-Length: 0" for methods always_has_body() accepts. HEAD gets
  // no length, even with a body set.
  if (r.method != "HEAD" && (!r.body.empty() || always_has_body(r.method))) {
    head += "Content-Length: ";
    head += std::to_string(r.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

bool peer_gone(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// Returns the first foreign coding: "gzip, chunked" gives "gzip", while "chunked" alone gives
// nullopt. Repeated headers are searched in order, and empty list items are skipped.
std::optional<std::string> other_transfer_coding(const Headers& headers) {
  for (const Header& h : headers) {
    if (!ascii_iequals(h.name, "Transfer-Encoding")) continue;
    std::string_view list = h.value;
    while (!list.empty()) {
      const std::size_t cut = std::min(list.find(','), list.size());
      const std::string_view coding = trim_ows(list.substr(0, cut));
      // Clamped because the last item has no comma after it, and removing more than is left would
      // be undefined.
      list.remove_prefix(std::min(cut + 1, list.size()));
      if (!coding.empty() && !ascii_iequals(coding, "chunked") &&
          !ascii_iequals(coding, "identity")) {
        // At most 64 characters of what the server sent are passed on.
        return std::string(coding.substr(0, 64));
      }
    }
  }
  return std::nullopt;
}

}  // namespace movra_hub_core::http::detail
