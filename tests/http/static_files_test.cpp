/*
 * Table-driven checks of two pure steps in serving static content: answering a GET with all or
 * part of a byte string, and choosing a content type from a file name. Each table row is a
 * complete case with its own input and expected result, so rows don't depend on their order. No
 * server or file is involved, as the requests are built in memory.
 */
#include <gtest/gtest.h>

#include "http/static_files.h"
#include "http_test_util.h"

namespace vm::http {
namespace {

using testing::MakeRequest;

TEST(ServeBytes, SingleRanges) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string data;
    int status;
    std::string body;
    std::string contentRange;  // "" = none
  };
  // Ten bytes, so the last valid position is 9. A suffix range counts back from the end:
  // "bytes=-3" starts at 10 - 3 = 7 and gives "789". Ends past the content are clamped, so "5-100"
  // becomes 5-9, and a suffix of 20 yields everything, still as a 206.
  const std::string digits = "0123456789";
  const Case cases[] = {
      {{}, digits, 200, digits, ""},
      {{{"Range", "bytes=0-3"}}, digits, 206, "0123", "bytes 0-3/10"},
      {{{"Range", "bytes=7-"}}, digits, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-3"}}, digits, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-20"}}, digits, 206, digits, "bytes 0-9/10"},
      {{{"Range", "bytes=5-100"}}, digits, 206, "56789", "bytes 5-9/10"},
      {{{"Range", "bytes=9-9"}}, digits, 206, "9", "bytes 9-9/10"},
      {{{"Range", " bytes= 2-3 "}}, digits, 206, "23", "bytes 2-3/10"},
      // Outside the content.
      {{{"Range", "bytes=10-"}}, digits, 416, "", "bytes */10"},
      {{{"Range", "bytes=10-12"}}, digits, 416, "", "bytes */10"},
      {{{"Range", "bytes=-0"}}, digits, 416, "", "bytes */10"},
      {{{"Range", "bytes=0-"}}, "", 416, "", "bytes */0"},
      // What is not honoured is ignored: the whole content.
      {{{"Range", "bytes=3-1"}}, digits, 200, digits, ""},
      {{{"Range", "bytes=0-1,4-5"}}, digits, 200, digits, ""},
      {{{"Range", "items=0-1"}}, digits, 200, digits, ""},
      {{{"Range", "bytes=a-b"}}, digits, 200, digits, ""},
      {{{"Range", "bytes=-"}}, digits, 200, digits, ""},
      {{{"Range", "bytes=99999999999999999999999-"}}, digits, 200, digits, ""},
      {{{"Range", "bytes=0-3"}, {"If-Range", "\"etag\""}}, digits, 200, digits, ""},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("GET", "/f.bin", c.headers);
    // The If-Range row shares "bytes=0-3" with an earlier row, so this trace alone does not tell
    // those two apart.
    SCOPED_TRACE(req.Header("Range"));
    Response res = ServeBytes(req, c.data, "application/octet-stream");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.GetHeader("Content-Range"), c.contentRange);
    // Expected on full and 416 answers too, not just on partial ones.
    EXPECT_EQ(res.GetHeader("Accept-Ranges"), "bytes");
  }
}

TEST(ContentTypeFor, ByExtension) {
  // Only the last extension of the final path component counts, in either case: "app.js.map" is
  // JSON, and the dot in "dir.d/noext" is ignored, leaving the octet-stream fallback.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/app.9f3c.js", "text/javascript; charset=utf-8"},
      {"assets/worker.MJS", "text/javascript; charset=utf-8"},
      {"assets/app.css", "text/css; charset=utf-8"},
      {"assets/app.js.map", "application/json"},
      {"catalog/devices.json", "application/json"},
      {"help_images/a.JPG", "image/jpeg"},
      {"favicon.ico", "image/x-icon"},
      {"assets/font.woff2", "font/woff2"},
      {"assets/help.webm", "video/webm"},
      {"assets/engine.wasm", "application/wasm"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"LICENSE", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeFor(name), type) << name;
}

}  // namespace
}  // namespace vm::http
