#include "movra_hub_core/server/routes/gate/utils/sse.hpp"

#include "kel_utils/utf8.hpp"

namespace movra_hub_core::server::routes::gate::utils {

namespace {

// Appends `bytes` as text: as they are when they are UTF-8 (the usual case), else repaired.
void append_text(std::string& out, std::string_view bytes) {
  if (kel_utils::is_valid_utf8(bytes)) {
    out.append(bytes);
  } else {
    out.append(kel_utils::utf8_lossy(bytes));
  }
}

// How many bytes the character that starts with `lead` takes; 1 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Whether `tail` (a lead byte and fewer continuation bytes than it needs) can still become a
// character: the second byte's range depends on the lead (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool can_complete(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  if (tail.size() < 2) return true;
  const auto second = static_cast<unsigned char>(tail[1]);
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  if (second < lo || second > hi) return false;
  for (std::size_t i = 2; i < tail.size(); ++i) {
    if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// The start of an unfinished character at the end of `s`, or s.size() when there is none.
std::size_t unfinished_start(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    if (sequence_length(b) > back && can_complete(s.substr(n - back))) return n - back;
    break;
  }
  return n;
}

}  // namespace

void Utf8StreamDecoder::decode(std::string_view chunk, std::string& out) {
  std::string joined;
  if (!held_.empty()) {
    // Rare (a character split by the network): the few held bytes go in front of the chunk.
    joined = std::move(held_) + std::string(chunk);
    held_.clear();
    chunk = joined;
  }
  const std::size_t keep = unfinished_start(chunk);
  append_text(out, chunk.substr(0, keep));
  held_.assign(chunk.substr(keep));
}

void SseCutter::feed(std::string_view chunk, std::vector<std::string>& events) {
  decoder_.decode(chunk, buffer_);
  std::size_t pos = std::max(scan_, start_);
  for (;;) {
    const std::size_t lf = buffer_.find('\n', pos);
    if (lf == std::string::npos) {
      pos = buffer_.size();
      break;
    }
    std::size_t separator = 0;
    if (lf + 1 < buffer_.size() && buffer_[lf + 1] == '\n') {
      separator = 2;
    } else if (lf + 2 < buffer_.size() && buffer_[lf + 1] == '\r' && buffer_[lf + 2] == '\n') {
      separator = 3;
    } else if (lf + 2 >= buffer_.size()) {
      pos = lf;  // the bytes that decide have not arrived yet
      break;
    } else {
      pos = lf + 1;
      continue;
    }
    events.emplace_back(buffer_, start_, lf - start_);
    start_ = lf + separator;
    pos = start_;
  }
  // Drop what was consumed once it is at least half the buffer: each byte moves a bounded
  // number of times.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    pos -= start_;
    start_ = 0;
  }
  scan_ = pos;
}

std::pair<std::string, std::string> split_sse_event(std::string_view event) {
  std::string name;
  std::string data;
  bool named = false;
  bool first_data = true;
  while (!event.empty()) {
    const std::size_t lf = event.find('\n');
    std::string_view line = event.substr(0, lf);
    event = lf == std::string_view::npos ? std::string_view() : event.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event:")) {
      if (!named) name = kel_utils::trim_unicode_space(line.substr(6));
      named = true;
    } else if (line.starts_with("data:")) {
      if (!first_data) data.push_back('\n');
      data.append(kel_utils::trim_unicode_space(line.substr(5)));
      first_data = false;
    }
  }
  return {std::move(name), std::move(data)};
}

std::string format_sse_line(std::string_view name, std::string_view data) {
  std::string text;
  append_text(text, data);
  std::string out;
  out.reserve(text.size() + name.size() + 16);
  if (!name.empty()) {
    out.append("event: ").append(name).push_back('\n');
  }
  std::string_view rest = text;
  for (;;) {
    const std::size_t lf = rest.find('\n');
    out.append("data: ").append(rest.substr(0, lf)).push_back('\n');
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  out.push_back('\n');
  return out;
}

}  // namespace movra_hub_core::server::routes::gate::utils
