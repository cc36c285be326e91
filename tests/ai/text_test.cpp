// The event reader of the vendors' streams and the chat's two text rules.
#include <gtest/gtest.h>

#include "ai/chat_text.h"
#include "ai/sse_reader.h"

namespace vm::ai {
namespace {

// Checks the text handling that sits between the vendors' streams and the chat, without any
// network. SseReader is fed the same events in different line endings and piece sizes and must
// give the same result each time. RawMessageContents and MessageText work as a pair, matched by
// message index, and SessionTitle shortens a text by bytes without splitting a character.
TEST(SseReader, ReadsEventsWhateverThePiecesAndLineEnds) {
  const std::string streams[] = {
      "event: a\ndata: 1\n\n: comment\ndata: 2\ndata:3\n\nevent: empty\n\ndata: [DONE]\n\n",
      "event: a\r\ndata: 1\r\n\r\n: comment\r\ndata: 2\r\ndata:3\r\n\r\nevent: empty\r\n\r\ndata: [DONE]\r\n\r\n",
      "event: a\rdata: 1\r\r: comment\rdata: 2\rdata:3\r\revent: empty\r\rdata: [DONE]\r\r",
  };
  for (const std::string& text : streams) {
    // A step of 1 puts the two halves of a CRLF into separate Feed calls, which must not read as
    // two line ends; the last step feeds everything at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, text.size()}) {
      SseReader reader;
      std::vector<SseEvent> got;
      for (std::size_t at = 0; at < text.size(); at += step)
        ASSERT_TRUE(reader.Feed(std::string_view(text).substr(at, step), [&](const SseEvent& e) {
          got.push_back(e);
          return true;
        }));
      // Four blocks give three events: the one with a name but no data is not delivered, and the
      // comment line leaves no trace.
      ASSERT_EQ(got.size(), 3u) << step;
      EXPECT_EQ(got[0].event, "a");
      EXPECT_EQ(got[0].data, "1");
      // The name "a" does not carry over from the event before.
      EXPECT_EQ(got[1].event, "");
      // Two data lines of one event are joined by a newline, and the space after the colon is
      // optional.
      EXPECT_EQ(got[1].data, "2\n3");
      EXPECT_EQ(got[2].data, "[DONE]");
    }
  }
  // A reader told to stop reads no further.
  SseReader reader;
  int seen = 0;
  // The callback returns false at the first event, since 1 < 1 does not hold; Feed then returns
  // false and the second event is never delivered.
  EXPECT_FALSE(reader.Feed("data: 1\n\ndata: 2\n\n", [&](const SseEvent&) { return ++seen < 1; }));
  EXPECT_EQ(seen, 1);
}

TEST(ChatText, AMessageSaysItsContentElseItsTextPartsElseItsRawContent) {
  struct Case {
    const char* message;
    const char* text;
  };
  // Empty content without any text part falls back to the raw JSON, so the result is the two quote
  // characters and not an empty string.
  const Case cases[] = {
      {R"({"content":"Hello"})", "Hello"},
      {R"({"content":"","parts":[{"type":"text","text":"A"},{"type":"image","text":"X"},{"type":"text","content":"B"}]})",
       "AB"},
      {R"({"content":"","parts":[]})", R"("")"},
      {R"({"content":"","parts":[{"type":"image","text":"X"}]})", R"("")"},
      {R"({"content": [ {"type":"text", "text":"a<b"} ]})", R"([ {"type":"text", "text":"a<b"} ])"},
      {R"({"content":7})", "7"},
      {R"({"content":"","parts":null})", R"("")"},
      {R"({"parts":[{"type":"text","text":"only parts"}]})", "only parts"},
      {R"({"id":"x"})", ""},
  };
  // As the chat reads them: one body of all the messages, each content's text as written.
  std::string body = R"({"role":"x", "messages" : [)";
  for (const auto& c : cases) body += std::string(&c == cases ? "" : ", ") + c.message;
  body += R"(], "sessionId":"s"})";
  const auto raw = RawMessageContents(body);
  const json::Value parsed = json::Parse(body);
  // The raw contents are matched to the parsed messages by position, so a message without content
  // must still take up a slot.
  ASSERT_EQ(raw.size(), std::size(cases));
  for (std::size_t i = 0; i < raw.size(); ++i)
    EXPECT_EQ(MessageText(parsed["messages"][i], raw[i]), cases[i].text) << cases[i].message;
  // The last message has no content field at all, which is kept apart from content that is present
  // but empty.
  EXPECT_FALSE(raw.back().has_value());
  EXPECT_TRUE(RawMessageContents(R"({"messages":null})").empty());
}

TEST(ChatText, ATitleIsCutOnACharacterBoundary) {
  const std::string thirty(30, 'a');
  const std::string e = "\xC3\xA9";  // é, two bytes
  std::string twentyE;
  for (int i = 0; i < 20; ++i) twentyE += e;
  std::string thirteenE;
  for (int i = 0; i < 13; ++i) thirteenE += e;
  struct Case {
    std::string text;
    std::string title;
  };
  // Up to 30 bytes stay as they are; a longer text keeps at most 27 bytes plus three dots. Twenty
  // é are 40 bytes, and byte 27 would split the fourteenth, so thirteen remain, 26 bytes.
  const Case cases[] = {
      {"Hello", "Hello"},
      {thirty, thirty},
      {thirty + "b", std::string(27, 'a') + "..."},
      {twentyE, thirteenE + "..."},
      {std::string(26, 'a') + "\xE2\x82\xAC" + "tail", std::string(26, 'a') + "..."},  // € would end at byte 29
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionTitle(c.text), c.title) << c.text;
}

}  // namespace
}  // namespace vm::ai
