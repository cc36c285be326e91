/*
 * Pins the startup banner's text, padding included, and the readiness probe's negative answer when
 * its wait runs out.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/banner.h"

namespace vm::app {
namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a three-byte box
// character counts once and fifty dashes plus two corners give 52.
size_t Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TEST(Banner, BoxLinesShareOneWidthAndLongTextIsNeverCut) {
  std::string msg = WelcomeMessage("1.2.3", "8080", {"192.168.1.20", "10.0.0.5"});
  std::istringstream in(msg);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "");
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u);
  // The placeholders pad to fixed widths; the rules are fifty dashes between their corners.
  EXPECT_EQ(lines[1], "│  🚀 VornaMarks v" + std::string("1.2.3 is starting...") + std::string(11, ' ') + " │");
  EXPECT_EQ(lines[3], "│  Local:   http://localhost:8080" + std::string(17, ' ') + " │");
  // Address and padding together fill 25 columns: 12 + 13 here, 8 + 17 on the next line.
  EXPECT_EQ(lines[4], "│  Network: http://192.168.1.20:8080" + std::string(13, ' ') + " │");
  EXPECT_EQ(lines[5], "│  Network: http://10.0.0.5:8080" + std::string(17, ' ') + " │");
  EXPECT_EQ(Chars(lines[0]), 52u);
  EXPECT_EQ(Chars(lines[6]), 52u);

  // With its suffix this is 55 characters, beyond the 31 (20 + 11) padded above, so only the fixed
  // space precedes the border.
  std::string longVersion(40, '9');
  std::string wide = WelcomeMessage(longVersion, "8080", {});
  EXPECT_NE(wide.find(longVersion + " is starting... │"), std::string::npos);
}

TEST(Banner, NoInterfacesMeansNoNetworkLines) {
  std::string msg = WelcomeMessage("0.0.0", "9090", {});
  EXPECT_EQ(msg.find("Network:"), std::string::npos);
}

TEST(ReadinessProbe, AnswersFalseWhenNothingListens) {
  EXPECT_FALSE(WaitUntilReady("1", std::chrono::milliseconds(250)));
}

}  // namespace
}  // namespace vm::app
