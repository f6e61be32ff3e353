// Cutting upstream event streams and re-writing their events for the client.
#include "movra_hub_core/server/routes/gate/utils/sse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace movra_hub_core::server::routes::gate::utils {
namespace {

using Events = std::vector<std::string>;

// Feeds the chunks in order to one cutter, so an event may begin in one chunk and end in a later
// one. Completed events gather in one list across the calls; text after the last blank line shows
// up only through pending.
Events cut(const std::vector<std::string>& chunks, std::string* pending = nullptr) {
  SseCutter cutter;
  Events events;
  for (const auto& c : chunks) cutter.feed(c, events);
  if (pending) *pending = cutter.pending();
  return events;
}

TEST(SseCutter, CutsAtBlankLinesWhateverTheChunking) {
  // Two-, three- and four-byte characters, LF and CRLF blank lines, a trailing partial event.
  const std::string body =
      "data: {\"a\":\"é中😀\"}\n\n"
      "event: ping\r\n\r\n"
      "data: x\n\r\n"
      ": comment\ndata: y\ndata: z\n\n"
      "data: [DONE]\n\n"
      "data: unfinished";
  // The carriage return stays in "event: ping\r" because only the line feed and the blank line
  // after it are cut away. In "data: x\n\r\n" the carriage return belongs to the blank line, so it
  // goes.
  const Events want = {"data: {\"a\":\"é中😀\"}", "event: ping\r", "data: x",
                       ": comment\ndata: y\ndata: z", "data: [DONE]"};
  std::string pending;
  EXPECT_EQ(cut({body}, &pending), want);
  EXPECT_EQ(pending, "data: unfinished") << "neither relayed nor charged";
  // Every split point, and every byte on its own, give the same events.
  for (std::size_t at = 0; at <= body.size(); ++at) {
    // The splits fall inside multi-byte characters and between the two line ends of a separator.
    // At both extremes one chunk is empty, so feeding nothing is covered too.
    ASSERT_EQ(cut({body.substr(0, at), body.substr(at)}), want) << "split at " << at;
  }
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(cut(bytes), want);
}

TEST(SseCutter, BytesThatCanNeverBeTextBecomeReplacementCharacters) {
  // A valid but unfinished prefix such as e4 b8 becomes one replacement character, while e0 80 80
  // gives three, one per byte. The first literal is broken before "b" because the hex escape would
  // otherwise take it in as another digit.
  struct Case {
    std::vector<std::string> chunks;
    std::string event;
  } cases[] = {
      {{"data: a\xff"
        "b\n\n"},
       "data: a\uFFFDb"},
      {{"data: \xe4\xb8", "\n\n"}, "data: \uFFFD"},  // a character cut short by the line end
      {{"data: \xe0\x80\x80\n\n"}, "data: \uFFFD\uFFFD\uFFFD"},      // overlong: never a character
      {{"data: \xed\xa0", "\x80\n\n"}, "data: \uFFFD\uFFFD\uFFFD"},  // a surrogate, split
      {{"data: \xf0\x9f", "\x98", "\x80\n\n"}, "data: 😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut(c.chunks), Events{c.event}) << testing::PrintToString(c.chunks);
  }
}

TEST(SseCutter, ManyEventsInOneChunkAndOneLongEventInManyChunks) {
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += "data: {\"i\":" + std::to_string(i) + "}\n\n";
  const Events events = cut({burst});
  ASSERT_EQ(events.size(), 2000u);
  EXPECT_EQ(events.back(), "data: {\"i\":1999}");

  const std::string big(1 << 20, 'x');
  std::vector<std::string> pieces;
  // 1048576 bytes in steps of 1000 make 1049 pieces, the last of 576 bytes.
  for (std::size_t i = 0; i < big.size(); i += 1000) pieces.push_back(big.substr(i, 1000));
  pieces.insert(pieces.begin(), "data: ");
  pieces.push_back("\n\n");
  EXPECT_EQ(cut(pieces), Events{"data: " + big});
}

TEST(SseEvent, SplitIntoNameAndData) {
  // Data lines are trimmed one by one and then joined with a line feed: an empty first line still
  // leaves "\nb".
  struct Case {
    std::string event;
    std::string name;
    std::string data;
  } cases[] = {
      {"data: {\"x\":1}", "", "{\"x\":1}"},
      {"event: ping", "ping", ""},
      {": only a comment", "", ""},
      {"id: 7\nretry: 100\ndata: a", "", "a"},
      {"data:   padded\t ", "", "padded"},
      {"data:a\r\ndata: b", "", "a\nb"},
      {"event:  first \nevent: second\ndata: x", "first", "x"},
      {"event: \nevent: second", "", ""},  // the first event line decides, blank or not
      {"data:\ndata: b", "", "\nb"},
      {"Data: no\nevent:x", "x", ""},  // field names are case-sensitive
      {"data: \u00a0nbsp\u3000", "", "nbsp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_sse_event(c.event), std::make_pair(c.name, c.data)) << c.event;
  }
}

TEST(SseEvent, FormattedForTheClient) {
  // An empty name drops the event line, but a data line is written even for empty data. A line
  // feed in the data starts another data line, so the text cannot end the event early.
  struct Case {
    std::string name;
    std::string data;
    std::string line;
  } cases[] = {
      {"", "{\"x\":1}", "data: {\"x\":1}\n\n"},
      {"ping", "", "event: ping\ndata: \n\n"},
      {"", "", "data: \n\n"},
      {"", "a\nb", "data: a\ndata: b\n\n"},
      {"delta", "[DONE]", "event: delta\ndata: [DONE]\n\n"},
      {"", "a\xff", "data: a\uFFFD\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_sse_line(c.name, c.data), c.line) << c.data;
}

}  // namespace
}  // namespace movra_hub_core::server::routes::gate::utils
