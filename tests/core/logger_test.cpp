/*
 * Exercises logging from the text of one line up to the process-wide logger. The format tests call
 * FormatLine and its helpers directly; the file tests put a RotatingFileSink behind a bare spdlog
 * logger, so that byte counts are exact; the last group goes through Init and the logging calls as
 * a program would. Compression runs apart from the writing call, so the file tests call WaitIdle
 * before they look at the folder. Likewise the process-wide tests call Sync before reading the
 * file back.
 */
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/log_file_sink.h"

namespace vm::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a new folder for the length of a test and removes it with its content at the end. Sinks
// writing into it should be declared after it, so that they are destroyed first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "vm-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Failures come back as marker text instead of an error, so a comparison with the expected content
// fails and shows the reason.
std::string Gunzip(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[4096];
  // Holds the last gzread result after the loop: 0 at the end of the data, negative on an error.
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // gzerror must be asked before gzclose frees the handle. It also reports a stream that was cut
  // short, which gzread can present as an ordinary end.
  int err = 0;
  ::gzerror(gz, &err);
  ::gzclose(gz);
  if (n < 0 || err < 0) return "<corrupt>";
  return out;
}

// --- the line ---

TEST(LogFormat, LineLayout) {
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765785794123));
  // The values cover the conversions: an Error becomes its message, and 1500ms becomes the number
  // 1.5, in seconds.
  std::vector<Field> fields = {
      {"path", "/data/x.db"}, {"count", 3}, {"error", vm::Error("disk full")}, {"took", 1500ms}, {"alpha", true}};
  std::string line = FormatLine(Level::Info, when, "core/config.cpp:42", "[Store] opened", fields);
  // Five columns parted by tabs. The clock reading and the offset depend on the zone of the
  // machine, so only their shape is matched.
  const std::regex layout(
      "(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d{4})\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
  // The date and time up to the seconds take 19 characters, so the milliseconds start at index 19.
  // The 123 comes from the last digits of the instant above.
  EXPECT_EQ(m[1].str().substr(19, 4), ".123");
  EXPECT_EQ(m[2].str(), "\x1b[34mINFO\x1b[0m");
  EXPECT_EQ(m[3].str(), "core/config.cpp:42");
  EXPECT_EQ(m[4].str(), "[Store] opened");
  // Fields keep the order given, not sorted.
  EXPECT_EQ(m[5].str(), R"({"path":"/data/x.db","count":3,"error":"disk full","took":1.5,"alpha":true})");

  // Without fields the line ends after the message, with neither a trailing tab nor an empty
  // object.
  std::string bare = FormatLine(Level::Warn, when, "a/b.cpp:1", "no fields", {});
  EXPECT_TRUE(std::regex_match(bare, std::regex("[^\t]+\t\x1b\\[33mWARN\x1b\\[0m\ta/b\\.cpp:1\tno fields"))) << bare;
}

TEST(LogFormat, LevelColours) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::Debug, "\x1b[35mDEBUG\x1b[0m"}, {Level::Info, "\x1b[34mINFO\x1b[0m"},
      {Level::Warn, "\x1b[33mWARN\x1b[0m"},   {Level::Error, "\x1b[31mERROR\x1b[0m"},
      {Level::Fatal, "\x1b[31mFATAL\x1b[0m"},
  };
  for (const auto& [level, text] : cases) {
    std::string line = FormatLine(level, std::chrono::system_clock::now(), "x/y.cpp:1", "m", {});
    EXPECT_NE(line.find("\t" + text + "\t"), std::string::npos) << line;
  }
}

TEST(LogFormat, NumbersJsonCannotHoldDoNotLoseTheLine) {
  // JSON has no NaN or infinity, so they are written as strings and the rest of the line survives.
  std::string line = FormatLine(Level::Info, std::chrono::system_clock::now(), "x/y.cpp:1", "m",
                                {{"nan", std::nan("")}, {"inf", HUGE_VAL}});
  EXPECT_NE(line.find(R"({"nan":"NaN","inf":"+Inf"})"), std::string::npos) << line;
}

TEST(LogFormat, CallerIsLastFolderAndFile) {
  auto here = std::source_location::current();
  // The line number comes from the same source_location, so edits above do not break the test.
  EXPECT_EQ(Caller(here), "core/logger_test.cpp:" + std::to_string(here.line()));
}

TEST(LogFormat, LevelNames) {
  // Only the four upper-case names are recognised. Other text gives Info, and that includes
  // "FATAL", although Level::Fatal exists.
  const std::vector<std::pair<std::string, Level>> cases = {
      {"DEBUG", Level::Debug}, {"INFO", Level::Info},  {"WARN", Level::Warn},  {"ERROR", Level::Error},
      {"warn", Level::Info},   {"Debug", Level::Info}, {"FATAL", Level::Info}, {"", Level::Info},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(ParseLevel(name), level) << name;
}

TEST(LogFormat, StderrLineHasTheLocalDateAndTime) {
  EXPECT_TRUE(std::regex_match(StderrLine("Config file not found"),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Config file not found\n)")));
}

// --- the file ---

std::shared_ptr<spdlog::logger> LoggerOn(std::vector<spdlog::sink_ptr> sinks) {
  auto lg = std::make_shared<spdlog::logger>("test", sinks.begin(), sinks.end());
  // "%v" writes the message alone, so a line in the file is exactly the message and its line feed.
  // The rotation sizes below rest on this.
  lg->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
  return lg;
}

// Line `i` as 50 bytes with its line feed.
std::string Numbered(int i) {
  std::string s = "line " + std::to_string(1000 + i) + " ";
  s.resize(49, 'x');
  return s;
}

// Returns whatever lies beside system.log, so a stray uncompressed file would be counted too. The
// names carry their time from year to millisecond, so sorting by name puts the oldest first.
std::vector<fs::path> Backups(const std::string& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != "system.log") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LogFile, RotatesCompressesAndKeepsThreeBackups) {
  TempDir dir;
  const std::string folder = dir / "data/logs";
  // The mode of a new folder depends on the umask, which belongs to the whole process. It is fixed
  // while the sink creates the folder, then put back.
  const mode_t oldMask = ::umask(022);
  auto sink = std::make_shared<RotatingFileSink>(RotatingFileSink::Options{folder + "/system.log", 200, 3, 28});
  ::umask(oldMask);
  auto lg = LoggerOn({sink});
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Four 50-byte lines fill 200 bytes; the fifth starts a new file.
  int next = 1;
  auto write = [&](int count) {
    for (int i = 0; i < count; ++i) lg->info(Numbered(next++));
  };
  write(13);  // three rotations
  // Without the wait the listing could come before the rotated files are compressed.
  sink->WaitIdle();
  auto backups = Backups(folder);
  ASSERT_EQ(backups.size(), 3u);
  for (std::size_t b = 0; b < backups.size(); ++b) {
    const std::string name = backups[b].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(system-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)"))) << name;
    std::string expected;
    for (int i = 1; i <= 4; ++i) expected += Numbered(static_cast<int>(b) * 4 + i) + "\n";
    EXPECT_EQ(Gunzip(backups[b].string()), expected) << name;
  }
  EXPECT_EQ(ReadText(folder + "/system.log"), Numbered(13) + "\n");

  write(4);  // the fourth rotation drops the oldest
  sink->WaitIdle();
  backups = Backups(folder);
  ASSERT_EQ(backups.size(), 3u);
  std::string kept;
  for (const auto& b : backups) kept += Gunzip(b.string());
  std::string expected;
  for (int i = 5; i <= 16; ++i) expected += Numbered(i) + "\n";
  EXPECT_EQ(kept, expected);
}

TEST(LogFile, OldAndLeftoverRotatedFilesAreHandledOnStart) {
  TempDir dir;
  const std::string path = dir / "system.log";
  const std::string recent = RotatingFileSink::RotatedName(path, std::chrono::system_clock::now() - 1h);
  // The file is created just now, so only the time in its name makes it 40 days old.
  const std::string old = RotatingFileSink::RotatedName(path, std::chrono::system_clock::now() - 24h * 40);
  // A rotated name without .gz is what a run leaves when it ends before compressing; the next sink
  // has to finish the work.
  std::ofstream(recent) << "left over\n";
  std::ofstream(old + ".gz") << "stale";
  std::ofstream(dir / "system-notes.txt") << "not ours";

  auto sink = std::make_shared<RotatingFileSink>(RotatingFileSink::Options{path, 1 << 20, 3, 28});
  sink->WaitIdle();
  EXPECT_FALSE(fs::exists(recent));
  EXPECT_EQ(Gunzip(recent + ".gz"), "left over\n");
  EXPECT_FALSE(fs::exists(old + ".gz"));
  EXPECT_TRUE(fs::exists(dir / "system-notes.txt"));
}

TEST(LogFile, UnopenableFileStillLetsOtherOutputsWrite) {
  TempDir dir;
  // A regular file in place of a folder makes creating "blocker/logs" fail whatever rights the
  // test runs with.
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  auto sink =
      std::make_shared<RotatingFileSink>(RotatingFileSink::Options{dir / "blocker/logs/system.log", 200, 3, 28});
  EXPECT_FALSE(sink->IsOpen());
  std::ostringstream screen;
  auto lg = LoggerOn({sink, std::make_shared<spdlog::sinks::ostream_sink_mt>(screen)});
  lg->info("still here");
  EXPECT_EQ(screen.str(), "still here\n");
}

// --- the process-wide logger ---

class ProcessLogger : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the process-wide logger is set up anew before the folder
  // with its file goes away.
  void TearDown() override {
    Options o;
    o.file = "";
    Init(o);
  }
  TempDir dir_;
};

TEST_F(ProcessLogger, LevelAndFileWiring) {
  Options o;
  o.level = "WARN";
  o.file = dir_ / "logs/system.log";
  o.toStdout = false;
  Init(o);
  Info("not written");
  Warn("[Test] written", {{"k", 1}});
  // Must stay directly below the Warn call, since the subtraction names the line just above.
  const int line = __LINE__ - 1;
  Sync();
  std::string text = ReadText(o.file);
  // The pattern has to match the whole file, so a line from the Info call would fail the test too.
  EXPECT_TRUE(std::regex_match(text, std::regex("[^\t]+\t\x1b\\[33mWARN\x1b\\[0m\tcore/logger_test\\.cpp:" +
                                                std::to_string(line) + "\t\\[Test\\] written\t\\{\"k\":1\\}\n")))
      << text;
}

TEST_F(ProcessLogger, LinesFromManyThreadsStayWhole) {
  Options o;
  o.file = dir_ / "system.log";
  o.toStdout = false;
  Init(o);
  {
    // jthread joins in its destructor, so leaving this block means that all 800 lines have been
    // logged before Sync.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(100, 'p')}});
      });
    }
  }
  Sync();
  std::istringstream in(ReadText(o.file));
  std::string l;
  int count = 0;
  const std::regex whole(
      "[^\t]+\t\x1b\\[34mINFO\x1b\\[0m\t[^\t]+\ttick\t\\{\"thread\":\\d,\"i\":\\d+,\"pad\":\"p{100}\"\\}");
  while (std::getline(in, l)) {
    ++count;
    ASSERT_TRUE(std::regex_match(l, whole)) << l;
  }
  EXPECT_EQ(count, 800);
}

TEST(ProcessLoggerDeath, FatalWritesTheLineAndEndsWithCode1) {
  // Forked (the default style), so the child writes where the parent looks.
  TempDir dir;
  const std::string file = dir / "system.log";
  // The statement runs in a child process, which sets up its own logger. The folder is made before
  // the fork, so both processes use the same path. The empty pattern accepts any output on stderr.
  EXPECT_EXIT(
      {
        Options o;
        o.file = file;
        o.toStdout = false;
        Init(o);
        Fatal("[Test] giving up", {{"code", 7}});
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(ReadText(file).find("\x1b[31mFATAL\x1b[0m\tcore/logger_test.cpp:"), std::string::npos);
  EXPECT_NE(ReadText(file).find("[Test] giving up\t{\"code\":7}\n"), std::string::npos);
}

}  // namespace
}  // namespace vm::log
