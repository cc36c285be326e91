#include "backup/archive_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vm::backup {
namespace {

using namespace std::chrono;

TEST(ArchiveTime, ReadsTheFourFormsAndKeepsTheOffset) {
  struct Case {
    const char* text;
    std::optional<std::string> stored;  // nullopt: no time
    std::optional<std::string> rfc;
  };
  const Case cases[] = {
      {"2025-05-01 14:05:09.25+03:00", "2025-05-01 14:05:09.25+03:00", "2025-05-01T14:05:09.25+03:00"},
      {"2025-05-01 14:05:09,250-04:30", "2025-05-01 14:05:09.25-04:30", "2025-05-01T14:05:09.25-04:30"},
      {"2025-05-01 12:00:00", "2025-05-01 12:00:00+00:00", "2025-05-01T12:00:00Z"},
      {"  2025-05-01 12:00:00.123456789  ", "2025-05-01 12:00:00.123456789+00:00", "2025-05-01T12:00:00.123456789Z"},
      {"2025-05-01T12:00:00Z", "2025-05-01 12:00:00+00:00", "2025-05-01T12:00:00Z"},
      {"2025-05-01T12:00:00.5+02:00", "2025-05-01 12:00:00.5+02:00", "2025-05-01T12:00:00.5+02:00"},
      {"2025-05-01T12:00:00", "2025-05-01 12:00:00+00:00", "2025-05-01T12:00:00Z"},
      {"2025-05-01 12:00:00+00:00", "2025-05-01 12:00:00+00:00", "2025-05-01T12:00:00Z"},
      // The civil time is the text's own on either side of a day, a year and the offset range.
      {"2025-12-31 23:59:59.000000001-12:00", "2025-12-31 23:59:59.000000001-12:00",
       "2025-12-31T23:59:59.000000001-12:00"},
      {"1700-03-01 00:00:00.1+14:00", "1700-03-01 00:00:00.1+14:00", "1700-03-01T00:00:00.1+14:00"},
      // No time: the zero date, blanks, a "Z" after a blank-separated time, an offset without
      // colon, a date alone, minutes only, ten fraction digits, an impossible date.
      {"0001-01-01 00:00:00+00:00", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"2025-05-01 12:00:00Z", std::nullopt, std::nullopt},
      {"2025-05-01 12:00:00+0300", std::nullopt, std::nullopt},
      {"2025-05-01T12:00:00+0300", std::nullopt, std::nullopt},
      {"2025-05-01", std::nullopt, std::nullopt},
      {"2025-05-01 12:00", std::nullopt, std::nullopt},
      {"2025-05-01 12:00:00.1234567890", std::nullopt, std::nullopt},
      {"2025-02-30 12:00:00", std::nullopt, std::nullopt},
      {"2025-05-01 12:00:00.", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = ParseSQLiteTime(c.text);
    ASSERT_EQ(t.has_value(), c.stored.has_value());
    if (!t) continue;
    EXPECT_EQ(FormatStoredTime(*t), *c.stored);
    EXPECT_EQ(FormatRfc3339(*t), *c.rfc);
  }
}

TEST(ArchiveTime, OneInstantAtTwoOffsetsIsTwoTexts) {
  const auto a = ParseSQLiteTime("2025-10-26 03:30:00+03:00");
  const auto b = ParseSQLiteTime("2025-10-26 02:30:00+02:00");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->instant, b->instant);
  EXPECT_NE(FormatStoredTime(*a), FormatStoredTime(*b));
  EXPECT_EQ(a->offset, 3h);
}

}  // namespace
}  // namespace vm::backup
