#pragma once
// The plain HTTP request and answer that every subsystem's REST handlers see. The server in
// src/http turns the wire format into these; nothing here knows the HTTP library.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::http {

struct Request {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // as sent: path and query
  std::string path;                            // decoded URL path
  std::string rawQuery;                        // the text after "?", undecoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::map<std::string, std::string> params;  // named route parameters (":id" -> "id")
  std::string remoteAddress;

  std::string Header(std::string_view name) const;  // any letter case; "" when absent
  std::string Param(const std::string& name) const;
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
  std::string QueryOr(std::string_view key, std::string fallback) const;
};

// Receives an answer that is written in pieces while it is produced (server-sent events, long
// downloads). Write answers false once the client is gone or the server is closing the
// connection; the producer should then return.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool Write(std::string_view data) = 0;
  // Whether the client is still there, asked without writing: a producer that waits a long time
  // between pieces learns of a client that left (or of the server closing) without waiting for
  // its next Write.
  virtual bool Connected() { return true; }
};

// A file on disk that an answer sends as its whole body (http::FileAnswer builds the answer). The
// server reads it in pieces as the peer takes them, so a file of any size is never held in memory,
// and sends its size as Content-Length.
struct FileBody {
  FileBody(std::filesystem::path path, bool temporary) : path(std::move(path)), temporary(temporary) {}
  // A temporary file (a copy made for this answer) is removed here, once nothing holds the answer:
  // after it was sent, when sending failed, or when it was never sent.
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::filesystem::path path;
  bool temporary = false;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the server sends status and headers first and then whatever `stream` writes, in
  // chunks, instead of `body`. It runs on the request's own task after the handler returned.
  std::function<void(StreamWriter&)> stream;
  // When set (and `stream` is not), the server sends this file as the body instead of `body`.
  std::shared_ptr<FileBody> file;

  void SetHeader(const std::string& name, const std::string& value);
  std::string GetHeader(std::string_view name) const;

  // The JSON answer form: "application/json; charset=utf-8", compact, no trailing line feed.
  static Response Json(int status, const json::Value& value);
  static Response Text(int status, std::string text, std::string contentType = "text/plain; charset=utf-8");
  static Response Empty(int status);
};

using Handler = std::function<Response(Request&)>;

// The reply envelope: {"success": true, "data": ...} / {"success": false, "error": ...}.
json::Value Ok(json::Value data);
json::Value OkMessage(const std::string& message);
json::Value Fail(const std::string& error);
json::Value FailDetails(const std::string& error, const std::string& details);
// {"error": text} alone, as some endpoints answer.
json::Value ErrorOnly(const std::string& error);
// The envelopes above as whole JSON answers.
Response FailReply(int status, const std::string& error);   // Fail(error)
Response ErrorReply(int status, const std::string& error);  // ErrorOnly(error)
Response MessageReply(const std::string& message);          // 200, OkMessage(message)
// 200 with Ok(data), or 500 with Fail(the error's message).
Response DataReply(const Result<json::Value>& data);

// Decodes a request body as a JSON object for binding. Answers the decoder's message on failure
// ("EOF" for an empty body).
std::optional<json::Value> BindJson(const Request& req, std::string* error);

std::string UrlDecode(std::string_view s, bool plusAsSpace);

}  // namespace vm::http
