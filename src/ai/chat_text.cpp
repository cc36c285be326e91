#include "ai/chat_text.h"

namespace vm::ai {

std::string MessageText(const json::Value& message, std::optional<std::string_view> rawContent) {
  const json::Value* content = json::Member(message, "content");
  if (content != nullptr && content->is_string() && !content->get_ref<const std::string&>().empty())
    return content->get<std::string>();
  std::string joined;
  if (const json::Value* parts = json::ArrayMember(message, "parts")) {
    for (const json::Value& part : *parts) {
      if (!part.is_object() || json::GetString(part, "type") != "text") continue;
      std::string text = json::GetString(part, "text");
      joined += text.empty() ? json::GetString(part, "content") : text;
    }
  }
  if (!joined.empty()) return joined;
  if (content == nullptr) return "";
  if (rawContent) return std::string(*rawContent);
  return content->dump();
}

namespace {

// A forward reader over text that is valid JSON: it only finds where values begin and end.
struct RawJson {
  std::string_view text;
  std::size_t at = 0;

  void Space() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  bool Is(char c) {
    Space();
    return at < text.size() && text[at] == c;
  }
  // The string at `at`, decoded; `at` moves past it.
  std::string String() {
    const std::size_t start = at++;
    while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    ++at;
    auto decoded = json::TryParse(text.substr(start, at - start));
    return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string();
  }
  // The value at `at` as written; `at` moves past it.
  std::string_view Value() {
    Space();
    const std::size_t start = at;
    if (at < text.size() && text[at] == '"') {
      (void)String();
    } else if (at < text.size() && (text[at] == '{' || text[at] == '[')) {
      int depth = 0;
      while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
          (void)String();
          continue;
        }
        ++at;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
    } else {
      while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && text[at] != ' ' &&
             text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
        ++at;
    }
    return text.substr(start, at - start);
  }
  // Calls `member(key)` at each member's value of the object at `at`, which must read the value.
  template <typename F>
  void Members(F&& member) {
    if (!Is('{')) return;
    ++at;
    while (!Is('}') && at < text.size()) {
      Space();
      std::string key = String();
      if (!Is(':')) return;
      ++at;
      Space();
      member(key);
      if (Is(',')) ++at;
    }
    ++at;
  }
};

}  // namespace

std::vector<std::optional<std::string_view>> RawMessageContents(std::string_view body) {
  std::vector<std::optional<std::string_view>> out;
  RawJson r{body};
  r.Members([&](const std::string& key) {
    if (key != "messages" || !r.Is('[')) {
      (void)r.Value();
      return;
    }
    out.clear();  // a later "messages" wins, as it does for the decoder
    ++r.at;
    while (!r.Is(']') && r.at < body.size()) {
      std::optional<std::string_view> content;
      if (r.Is('{')) {
        r.Members([&](const std::string& field) {
          std::string_view v = r.Value();
          if (field == "content") content = v;
        });
      } else {
        (void)r.Value();
      }
      out.push_back(content);
      if (r.Is(',')) ++r.at;
    }
    ++r.at;
  });
  return out;
}

std::string SessionTitle(const std::string& firstMessage) {
  constexpr std::size_t kWhole = 30;
  constexpr std::size_t kCut = 27;
  if (firstMessage.size() <= kWhole) return firstMessage;
  std::size_t end = kCut;
  // Back up over continuation bytes (10xxxxxx) so the cut falls before a character's first byte.
  while (end > 0 && (static_cast<unsigned char>(firstMessage[end]) & 0xC0) == 0x80) --end;
  return firstMessage.substr(0, end) + "...";
}

}  // namespace vm::ai
