#include "http/multipart.h"
#include "core/text.h"

#include <utility>

namespace vm::http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A header value of the form `value; name=token; name="quoted \"text\""`: the leading value and
// the parameters, names in lower case. In a quoted text a backslash escapes only a quote or a
// backslash, so a Windows path sent unescaped keeps its backslashes. nullopt for a quoted text
// that is never closed.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* Param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

std::optional<HeaderValue> ParseHeaderValue(std::string_view text) {
  HeaderValue out;
  size_t i = text.find(';');
  out.value = std::string(TrimBlanks(text.substr(0, i)));
  while (i != std::string_view::npos && i < text.size()) {
    ++i;  // past ';'
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    const size_t nameEnd = text.find_first_of("=;", i);
    std::string name = Lower(TrimBlanks(text.substr(i, nameEnd - i)));
    if (nameEnd == std::string_view::npos || text[nameEnd] == ';') {
      // A parameter without a value: kept with an empty one.
      if (!name.empty()) out.params.emplace_back(std::move(name), "");
      i = nameEnd;
      continue;
    }
    i = nameEnd + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          value += text[i + 1];
          i += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        value += c;
        ++i;
      }
      if (!closed) return std::nullopt;
      i = text.find(';', i);
    } else {
      const size_t end = text.find(';', i);
      value = std::string(TrimBlanks(text.substr(i, end - i)));
      i = end;
    }
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The extended form "UTF-8'<language>'<percent-encoded text>"; nullopt for another character set
// or a broken escape.
std::optional<std::string> DecodeExtendedValue(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  if (Lower(v.substr(0, q1)) != "utf-8") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    const int hi = i + 1 < v.size() ? HexValue(v[i + 1]) : -1;
    const int lo = i + 2 < v.size() ? HexValue(v[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool IsTokenChar(char c) {
  return c > 32 && c < 127 && c != ':' && c != '(' && c != ')' && c != '<' && c != '>' && c != '@' && c != ',' &&
         c != ';' && c != '\\' && c != '"' && c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' &&
         c != '}';
}

// What follows "--boundary" at `p`: the closing delimiter ("--"), a delimiter line (optional blanks,
// then a line end; `next` is where the line after it starts), the end of the body, or text that
// makes it no delimiter at all (the boundary was a prefix of longer text).
enum class After { Close, Line, End, NotDelimiter };
After ReadAfterDelimiter(std::string_view body, size_t p, size_t& next, std::string* lineEnd = nullptr) {
  if (body.compare(p, 2, "--") == 0) return After::Close;
  while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
  if (p >= body.size()) return After::End;
  if (body.compare(p, 2, "\r\n") == 0) {
    next = p + 2;
    if (lineEnd) *lineEnd = "\r\n";
    return After::Line;
  }
  if (body[p] == '\n') {
    next = p + 1;
    if (lineEnd) *lineEnd = "\n";
    return After::Line;
  }
  if (body[p] == '\r' && p + 1 >= body.size()) return After::End;
  return After::NotDelimiter;
}

// Reads the header block of a part starting at `pos`; `pos` ends at the first byte of its content.
Status ReadPartHeaders(std::string_view body, size_t& pos, MultipartPart& part) {
  const size_t start = pos;
  std::string lastName;
  for (;;) {
    const size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (body.size() - start > kMultipartMaxHeaderBytes) return Error("multipart part header too large");
      return Error("multipart part header is not terminated");
    }
    if (nl + 1 - start > kMultipartMaxHeaderBytes) return Error("multipart part header too large");
    std::string_view line = body.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) return {};
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the header before it.
      if (lastName.empty()) return Error("malformed multipart part header: " + std::string(TrimBlanks(line)));
      std::string& value = part.headers[lastName];
      value += ' ';
      value += TrimBlanks(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return Error("malformed multipart part header: " + std::string(line));
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!IsTokenChar(c)) return Error("malformed multipart part header: " + std::string(line));
    lastName = Lower(name);
    part.headers.emplace(lastName, std::string(TrimBlanks(line.substr(colon + 1))));
  }
}

Status ReadDisposition(MultipartPart& part) {
  auto it = part.headers.find("content-disposition");
  if (it == part.headers.end()) return {};
  auto value = ParseHeaderValue(it->second);
  if (!value) return Error("malformed multipart part header: Content-Disposition: " + it->second);
  if (const std::string* name = value->Param("name")) part.name = *name;
  if (const std::string* file = value->Param("filename")) part.fileName = *file;
  if (const std::string* ext = value->Param("filename*")) {
    if (auto decoded = DecodeExtendedValue(*ext)) part.fileName = std::move(*decoded);
  }
  return {};
}

}  // namespace

std::string MultipartPart::Header(std::string_view lowerCaseName) const {
  auto it = headers.find(std::string(lowerCaseName));
  return it == headers.end() ? std::string() : it->second;
}

const MultipartPart* MultipartForm::Field(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

const MultipartPart* MultipartForm::File(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name && p.fileName && !p.fileName->empty()) return &p;
  return nullptr;
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto value = ParseHeaderValue(contentType);
  if (!value) {
    // Only the boundary can hold the quote that was never closed, once the type is right.
    if (Lower(TrimBlanks(contentType.substr(0, contentType.find(';')))) == "multipart/form-data")
      return Error("multipart boundary is invalid");
    return Error("Content-Type is not multipart/form-data");
  }
  if (Lower(value->value) != "multipart/form-data") return Error("Content-Type is not multipart/form-data");
  const std::string* boundary = value->Param("boundary");
  if (boundary == nullptr) return Error("multipart boundary is missing");
  if (boundary->empty() || boundary->size() > 70 || boundary->find_first_of("\r\n") != std::string::npos)
    return Error("multipart boundary is invalid");
  return *boundary;
}

Result<MultipartForm> ParseMultipartForm(std::string_view contentType, std::string_view body) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) return boundary.error();
  return ParseMultipartBody(*boundary, body);
}

Result<MultipartForm> ParseMultipartBody(std::string_view boundary, std::string_view body) {
  if (boundary.empty()) return Error("multipart boundary is invalid");
  const std::string dash = "--" + std::string(boundary);

  // The opening delimiter: at the very start, or at the start of a line of the preamble.
  size_t pos = 0;
  std::string lineEnd;
  After after = After::NotDelimiter;
  for (size_t at = body.compare(0, dash.size(), dash) == 0 ? 0 : std::string_view::npos;;) {
    if (at == std::string_view::npos) {
      const size_t nl = body.find("\n" + dash);
      if (nl == std::string_view::npos) return Error("multipart body has no opening boundary");
      at = nl + 1;
    }
    after = ReadAfterDelimiter(body, at + dash.size(), pos, &lineEnd);
    if (after == After::End) return Error("multipart body ends without its closing boundary");
    if (after != After::NotDelimiter) break;
    // Text that merely begins like the boundary; look further.
    const size_t nl = body.find("\n" + dash, at);
    if (nl == std::string_view::npos) return Error("multipart body has no opening boundary");
    at = nl + 1;
  }

  MultipartForm form;
  if (after == After::Close) return form;  // a form without parts
  const std::string delimiter = lineEnd + dash;

  for (;;) {
    if (form.parts.size() >= kMultipartMaxParts) return Error("too many multipart parts");
    MultipartPart part;
    if (Status st = ReadPartHeaders(body, pos, part); !st) return st.error();
    if (Status st = ReadDisposition(part); !st) return st.error();

    // The content ends at the next delimiter. An empty content may stand right before the
    // delimiter without a line end of its own: the blank line after the headers then took it.
    size_t end = std::string_view::npos;
    size_t next = 0;
    if (body.compare(pos, dash.size(), dash) == 0) {
      after = ReadAfterDelimiter(body, pos + dash.size(), next);
      if (after == After::Close || after == After::Line) end = pos;
    }
    for (size_t at = pos; end == std::string_view::npos;) {
      at = body.find(delimiter, at);
      if (at == std::string_view::npos) return Error("multipart body ends without its closing boundary");
      after = ReadAfterDelimiter(body, at + delimiter.size(), next);
      if (after == After::End) return Error("multipart body ends without its closing boundary");
      if (after != After::NotDelimiter) {
        end = at;
        break;
      }
      ++at;
    }
    part.data = body.substr(pos, end - pos);
    form.parts.push_back(std::move(part));
    if (after == After::Close) return form;  // what follows is the epilogue
    pos = next;
  }
}

}  // namespace vm::http
