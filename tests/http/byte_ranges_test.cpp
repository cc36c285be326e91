/*
 * Pins down how HTTP dates are read and written, and how ServeBytes turns a request's conditional
 * and range headers into a 200, 206, 304 or 412. Both halves share one fixed moment, kNov6, so the
 * expected header texts can be written out by hand. The date tests come first because the
 * conditional answers rest on the same parsing.
 */
#include "http/byte_ranges.h"

#include <gtest/gtest.h>

#include "http_test_util.h"

namespace vm::http {
namespace {

using testing::MakeRequest;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 1994-11-06 08:49:37 UTC.
const Clock::time_point kNov6 =
    Clock::time_point(std::chrono::sys_days(std::chrono::year(1994) / 11 / 6)) + 8h + 49min + 37s;

// A date that cannot be read gives nullopt, which lets ServeBytes ignore the header instead of
// failing the request.
TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<Clock::time_point> want;
  };
  // Two-digit years fall in either century: 70 is 1970, 94 is 1994 and 21 is 2021. The weekday is
  // not checked against the date: 16 November 1994 was a Wednesday, yet "Sun Nov 16" is read. The
  // day of the month is checked, so 31 February is refused.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", kNov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {"Sun Nov  6 08:49:37 1994", kNov6},
      {"Sun Nov 16 08:49:37 1994", kNov6 + std::chrono::days(10)},
      {"Thursday, 01-Jan-70 00:00:00 GMT", Clock::time_point()},
      {"Friday, 01-Jan-21 00:00:00 GMT", Clock::time_point(std::chrono::sys_days(std::chrono::year(2021) / 1 / 1))},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHttpDate(c.text), c.want);
  }
  // Fractions are cut off, not rounded: 37.999 seconds is still written as 37.
  EXPECT_EQ(FormatHttpDate(kNov6 + 999ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate(FormatHttpDate(kNov6)), kNov6);
}

TEST(ServeBytes, ConditionalRequestsAgainstTheModificationTime) {
  const Clock::time_point modified = kNov6 + 250ms;  // compared in whole seconds
  const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::string digits = "0123456789";
  // The file's time is 37.25 seconds past the minute and the header can only say 37. Compared
  // exactly, the file would look newer than its own Last-Modified and the second row would give
  // 200 instead of 304. An unreadable date counts as no condition.
  const Case cases[] = {
      {"GET", {}, 200, digits},
      {"GET", {{"If-Modified-Since", at}}, 304, ""},
      {"GET", {{"If-Modified-Since", after}}, 304, ""},
      {"HEAD", {{"If-Modified-Since", at}}, 304, ""},
      {"GET", {{"If-Modified-Since", before}}, 200, digits},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200, digits},
      // Another precondition takes its place, or the method has no use for it.
      {"GET", {{"If-Modified-Since", at}, {"If-None-Match", "\"x\""}}, 200, digits},
      {"POST", {{"If-Modified-Since", at}}, 200, digits},
      {"GET", {{"If-Unmodified-Since", before}}, 412, ""},
      {"GET", {{"If-Unmodified-Since", at}}, 200, digits},
      // A range on condition: only an equal date keeps it.
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", at}}, 206, "234"},
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", before}}, 200, digits},
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", "\"etag\""}}, 200, digits},
      {"GET", {{"Range", "bytes=2-4"}, {"If-Modified-Since", before}}, 206, "234"},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest(c.method, "/f.bin", c.headers);
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second));
    Response res = ServeBytes(req, digits, "application/octet-stream", modified);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Expected on each answer, including 304 and 412.
    EXPECT_EQ(res.GetHeader("Last-Modified"), at);
    // The type goes only with answers that carry content.
    EXPECT_EQ(res.GetHeader("Content-Type"), c.status == 200 || c.status == 206 ? "application/octet-stream" : "");
  }
}

TEST(ServeBytes, WithoutAModificationTimeNothingIsConditional) {
  // An empty optional and the clock's epoch both mean that no time is known.
  for (const std::optional<Clock::time_point>& none :
       {std::optional<Clock::time_point>(), std::optional(Clock::time_point())}) {
    // The date in 2094 would give 304 if it were compared with anything. If-Range has no date to
    // equal, so the range is dropped and all of "abc" comes back, not "ab".
    Request req = MakeRequest("GET", "/f.bin",
                              {{"If-Modified-Since", "Sun, 06 Nov 2094 08:49:37 GMT"},
                               {"Range", "bytes=0-1"},
                               {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    Response res = ServeBytes(req, "abc", "text/plain", none);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "abc");
    EXPECT_EQ(res.GetHeader("Last-Modified"), "");
  }
}

}  // namespace
}  // namespace vm::http
