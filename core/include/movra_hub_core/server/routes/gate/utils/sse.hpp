#pragma once
// Server-sent events as the gateway relays them: the upstream body is decoded as UTF-8 across
// chunk boundaries and cut into events at blank lines; each event is re-written for the client
// from its name and data lines only (other fields such as id: and retry: are dropped).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra_hub_core::server::routes::gate::utils {

// Decodes a byte stream chunk by chunk: a character split between two chunks is completed by
// the next one; bytes that can never form a character become U+FFFD.
class Utf8StreamDecoder {
 public:
  // Appends the text of `chunk` to `out`, holding back an unfinished character at its end.
  void decode(std::string_view chunk, std::string& out);

 private:
  std::string held_;  // at most three bytes of an unfinished character
};

// Cuts decoded text into events. An event ends at the first line feed that is followed by a
// line feed or by a carriage return and a line feed; text after the last such blank line waits
// for more (and is dropped if the stream ends there).
class SseCutter {
 public:
  // Adds the bytes of one body chunk and appends every event it completes to `events`.
  void feed(std::string_view chunk, std::vector<std::string>& events);

  // Text waiting for its blank line.
  std::string_view pending() const { return std::string_view(buffer_).substr(start_); }

 private:
  Utf8StreamDecoder decoder_;
  std::string buffer_;
  std::size_t start_ = 0;  // consumed prefix of buffer_, dropped lazily
  std::size_t scan_ = 0;   // where the search for a separator resumes
};

// The event's name (first "event:" line, trimmed; empty when none) and data (every "data:" line,
// trimmed, joined by line feeds; empty when none).
std::pair<std::string, std::string> split_sse_event(std::string_view event);

// The event as written to the client: "event: {name}\n" when the name is not empty, then one
// "data: {line}\n" per line of the data (one empty data line for empty data), then "\n". Data
// bytes that are not UTF-8 become U+FFFD.
std::string format_sse_line(std::string_view name, std::string_view data);

}  // namespace movra_hub_core::server::routes::gate::utils
