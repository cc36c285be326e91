// Firmware images for over-the-air updates: how they are kept on disk and for how long, and the
// trigger that reaches a simulated UDP board through the real command queue.
#include "inventory/ota_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <regex>

#include "board_sim.h"
#include "core/bus.h"
#include "core/crypto.h"
#include "db/db_fixture.h"
#include "hardware/hardware_manager.h"
#include "inventory/inventory_routes.h"
#include "inventory/ota_api.h"

namespace vm::inventory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A file that cannot be opened reads as an empty string, the same as an empty file, so only a
// match against non-empty content shows that the file was there.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A missing folder yields an empty list instead of an exception, so an empty result does not prove
// that the folder exists. The names are sorted because directory_iterator gives no fixed order.
std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A multipart body with one file part.
std::string FormWithFile(const std::string& field, const std::string& bytes, const std::string& fileName = "fw.bin") {
  // The blank line ends the part's headers and the bytes follow unescaped. The CRLF before the
  // closing delimiter belongs to the delimiter, so it is not part of the image.
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--XyZ--\r\n";
}
// The boundary has to match the XyZ that the bodies in these tests are built with. In the body
// each delimiter carries two extra dashes in front.
constexpr const char* kFormType = "multipart/form-data; boundary=XyZ";

// Puts an OTAService on a migrated database, a simulated UDP board and a clock that moves only
// when a test calls Advance. SetUp does not start the service, so a test can prepare the folder
// first or check what happens without Start.
class OTAServiceTest : public db::MigratedDbTest {
 protected:
  // The base comes first because it provides the database used below. Port 0 lets the system pick
  // a free port, which the tests then store with the controller. A failed ASSERT here keeps the
  // test body from running, while TearDown still runs and copes with pointers that are still null.
  void SetUp() override {
    MigratedDbTest::SetUp();
    auto port = board_.StartUdp(0);
    ASSERT_TRUE(port.ok()) << port.error().Message();
    boardPort_ = *port;
    // Each object is built from the one before it: the directory from the database, the manager
    // from the directory, the service from the manager.
    directory_ = std::make_unique<hardware::DbControllerDirectory>(*db_, bus_);
    manager_ = std::make_unique<hardware::HardwareManager>(*directory_, hardware::DefaultTransportFactory(nullptr));
    service_ = MakeService();
  }
  // Takes things down in the reverse order of SetUp, so that none of these objects outlives what
  // it was built from; the database goes last.
  void TearDown() override {
    service_.reset();
    manager_.reset();
    directory_.reset();
    MigratedDbTest::TearDown();
  }

  // Builds a service on the shared folder, clock and database without starting it. The default
  // period of an hour keeps the background clean-up out of tests that call CleanupExpired
  // themselves and count what it removes.
  std::unique_ptr<OTAService> MakeService(std::string port = "9000",
                                          std::chrono::milliseconds cleanupEvery = std::chrono::hours(1),
                                          std::function<void(size_t)> afterCleanup = {}) {
    OTAService::Options o;
    o.tempDir = TempDir();
    o.port = std::move(port);
    // The service reads the time through this pointer to the fixture on every call, so a later
    // Advance reaches a service that already exists. The fixture must outlive it.
    o.now = [this] { return Clock::time_point(Clock::duration(now_.load())); };
    // A fixed address makes the download URLs predictable on every machine.
    o.outboundIp = [] { return std::string("10.1.2.3"); };
    o.cleanupEvery = cleanupEvery;
    o.afterCleanup = std::move(afterCleanup);
    o.ackTimeout = 1s;
    return std::make_unique<OTAService>(*db_, bus_, *manager_, std::move(o));
  }
  std::filesystem::path TempDir() const { return dir_ / "data" / "ota_temp"; }
  // Moves the service's time without any waiting. The argument is converted to the clock's own
  // ticks, the unit now_ counts in, so 600s and 1h can both be passed as they are.
  void Advance(Clock::duration d) { now_ += d.count(); }

  std::string ControllerStatus(const std::string& id) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT status FROM controllers WHERE id = ?");
      q.bind(1, id);
      return q.executeStep() ? q.getColumn(0).getString() : std::string("<none>");
    });
  }
  // The requests the board got, as JSON.
  std::vector<json::Value> Received() {
    std::vector<json::Value> out;
    for (const auto& r : board_.Received()) out.push_back(json::Parse(r));
    return out;
  }

  sim::BoardSim board_;
  int boardPort_ = 0;
  bus::EventBus bus_;
  // Starts at 10:00 UTC on a fixed day. It is kept as a tick count in an atomic because the
  // clean-up task may read it while a test advances it.
  std::atomic<Clock::rep> now_{
      (Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) + 10h).time_since_epoch().count()};
  std::unique_ptr<hardware::DbControllerDirectory> directory_;
  std::unique_ptr<hardware::HardwareManager> manager_;
  std::unique_ptr<OTAService> service_;
};

TEST_F(OTAServiceTest, AnImageGetsARandomTokenAndAFileOnlyItsOwnerCanRead) {
  service_->Start();
  // With no umask at all, a file created for everyone would show it.
  const mode_t oldMask = ::umask(0);
  // The literal is split because E is a hex digit: written in one piece, the escape would swallow
  // it. The length of 10 is the one escaped byte plus the nine characters of "ELF image".
  auto first =
      service_->SaveTempFirmware(std::string("\x7f"
                                             "ELF image",
                                             10));
  // The mask belongs to the whole process, so it is put back before the first ASSERT, which would
  // leave the test at once if it failed.
  auto second = service_->SaveTempFirmware("other");
  ::umask(oldMask);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{32}"))) << *first;
  EXPECT_NE(*first, *second);

  const auto path = TempDir() / (*first + ".bin");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 strips the file type from st_mode but keeps the set-id and sticky bits, so
  // those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAll(path), std::string("\x7f"
                                       "ELF image",
                                       10));
  auto got = service_->GetFilePath(*first);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, path);

  struct stat dir {};
  ASSERT_EQ(::stat(TempDir().c_str(), &dir), 0);
  // Start ran before the mask was cleared, so the folder was made under the mask the test process
  // came with.
  EXPECT_EQ(dir.st_mode & 0777, 0755u);
}

TEST_F(OTAServiceTest, TheDigestIsTheImagesSha256) {
  service_->Start();
  auto token = service_->SaveTempFirmware("abc");
  ASSERT_TRUE(token.ok());
  // The digest is written out, so this check does not lean on crypto::Sha256, which supplies the
  // expected value for the larger image below.
  EXPECT_EQ(service_->ImageDigest(*token), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A token that was never issued has no digest at all, rather than an empty one.
  EXPECT_EQ(service_->ImageDigest("0123456789abcdef0123456789abcdef"), std::nullopt);

  // A larger image whose bytes are not all alike, so an offset error would show.
  std::string image(300'000, '\0');
  // The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, all 256 values appear before the
  // pattern repeats, so a shift by anything but a multiple of 256 changes the content.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
  auto streamed = service_->SaveTempFirmware(image);
  ASSERT_TRUE(streamed.ok()) << streamed.error().Message();
  crypto::Sha256 want;
  want.Update(image);
  EXPECT_EQ(service_->ImageDigest(*streamed), want.HexDigest());
  EXPECT_EQ(ReadAll(TempDir() / (*streamed + ".bin")), image);
}

// Follows a token through three states: valid up to and including 600 s, refused but still on disk
// at 601 s, and forgotten together with its file once CleanupExpired has run.
TEST_F(OTAServiceTest, ATokenLivesTenMinutesAndTheCleanUpRemovesItWithItsFile) {
  service_->Start();
  auto token = service_->SaveTempFirmware("img");
  ASSERT_TRUE(token.ok());
  const auto path = TempDir() / (*token + ".bin");

  Advance(600s);  // the last instant of its life
  EXPECT_TRUE(service_->GetFilePath(*token).ok());
  EXPECT_EQ(service_->CleanupExpired(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path));

  // Expiry is decided when the token is looked up, not by the clean-up. While the record exists
  // the service can say "token expired"; after the clean-up only the general message at the end
  // remains.
  Advance(1s);
  auto expired = service_->GetFilePath(*token);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().Message(), "token expired");
  EXPECT_EQ(service_->ImageDigest(*token), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(path));  // until the clean-up comes by

  EXPECT_EQ(service_->CleanupExpired(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
  auto gone = service_->GetFilePath(*token);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "invalid or expired token");
}

TEST_F(OTAServiceTest, TheCleanUpTaskRunsOnItsOwn) {
  std::mutex mu;
  std::condition_variable cv;
  size_t forgotten = 0;
  // The counts are added up, so runs that find nothing leave the total alone. The callback refers
  // to locals of this test, so this service has to be gone before they are; the second MakeService
  // below replaces it.
  service_ = MakeService("9000", 20ms, [&](size_t n) {
    std::lock_guard lk(mu);
    forgotten += n;
    cv.notify_all();
  });
  service_->Start();
  auto token = service_->SaveTempFirmware("img");
  ASSERT_TRUE(token.ok());
  const auto path = TempDir() / (*token + ".bin");
  Advance(601s);
  {
    std::unique_lock lk(mu);
    // The predicate is checked under the lock before any waiting, so a clean-up that has already
    // reported is not missed. The 30 s are an upper bound; normally a run comes round after about
    // 20 ms.
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return forgotten == 1; }));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(service_->GetFilePath(*token).error().Message(), "invalid or expired token");

  // A period of hours does not hold up the stop.
  service_ = MakeService("9000", std::chrono::hours(2));
  service_->Start();
  // No assertion is needed: a Stop that waited out the period would hold the test up for two
  // hours.
  service_->Stop();
}

TEST_F(OTAServiceTest, FourMebibytesFitOneByteMoreLeavesNothing) {
  service_->Start();
  // The limit is inclusive. The constant is 4 * 1024 * 1024 = 4194304, the number quoted in the
  // error message below.
  auto exact = service_->SaveTempFirmware(std::string(kMaxFirmwareBytes, 'x'));
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(std::filesystem::file_size(TempDir() / (*exact + ".bin")), kMaxFirmwareBytes);
  // Removed by hand so that the empty folder at the end speaks for the oversized image alone.
  std::filesystem::remove(TempDir() / (*exact + ".bin"));

  auto over = service_->SaveTempFirmware(std::string(kMaxFirmwareBytes + 1, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "failed to save firmware file: image larger than 4194304 bytes");
  EXPECT_TRUE(FilesIn(TempDir()).empty());
}

// Lets files of this process grow to `bytes` at most while it lives; a write past that fails
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, because the default action of SIGXFSZ would end
  // the process on the first write past it.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    // Starts from the old values so that only the soft limit changes. With the hard limit
    // untouched, the destructor may raise the soft one again without privileges.
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  // Undoes the constructor in reverse, so the signal is still ignored for as long as the low limit
  // applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldSignal_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t oldSignal_ = SIG_DFL;
  // Stays false until setrlimit has succeeded. Tests must check it, since without the limit the
  // write they expect to fail would go through.
  bool ok_ = false;
};

TEST_F(OTAServiceTest, AFailingCopyLeavesNoPartialFileAndNoToken) {
  service_->Start();
  // Declared outside the block so the result can be examined after the limit is lifted. The limit
  // covers every file of the process, so the block holds nothing but the save.
  Result<std::string> failed = Error("not run");
  {
    // The disk gives out after the first bytes of the image.
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    // 300,000 bytes against a limit of 4096 means the file is already open and partly written when
    // the write fails, which is the case that needs tidying up.
    failed = service_->SaveTempFirmware(std::string(300'000, 'p'));
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "failed to save firmware file: write: File too large");
  EXPECT_TRUE(FilesIn(TempDir()).empty());
  EXPECT_EQ(service_->CleanupExpired(), 0u);  // nothing was recorded either
  // A live token would not be counted by the check above. An hour later any recorded image would
  // have expired, so a second 0 shows that there is no record.
  Advance(1h);
  EXPECT_EQ(service_->CleanupExpired(), 0u);
}

TEST_F(OTAServiceTest, StartCreatesMissingFoldersAndLeavesAnExistingOneAsItIs) {
  // Every folder made on the way gets 0755 less the mask, the parents too.
  const mode_t oldMask = ::umask(022);
  // 0755 less 022 is still 0755, so the expected mode does not depend on the mask the test runner
  // was started with.
  service_->Start();
  ::umask(oldMask);
  struct stat parent {};
  ASSERT_EQ(::stat(TempDir().parent_path().c_str(), &parent), 0);
  EXPECT_EQ(parent.st_mode & 07777, 0755u);
  service_->Stop();

  // A folder someone narrowed keeps its mode across a restart.
  std::filesystem::permissions(TempDir(), std::filesystem::perms(0700));
  // A new service on the same folder plays the part of a restart.
  service_ = MakeService();
  service_->Start();
  struct stat dir {};
  ASSERT_EQ(::stat(TempDir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_TRUE(service_->SaveTempFirmware("img").ok());
}

TEST_F(OTAServiceTest, AFolderThatCannotTakeTheFileFailsTheSave) {
  // Not started: the folder was never created.
  auto failed = service_->SaveTempFirmware("img");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().HasPrefix("failed to create temp file: open ")) << failed.error().Message();
  // A save does not create the folder itself; that is left to Start.
  EXPECT_FALSE(std::filesystem::exists(TempDir()));
}

// Only a regular file named with 32 lowercase hex digits and ".bin" is taken for an old image. The
// others each miss one condition: extension, letter case, length, or being a file at all.
TEST_F(OTAServiceTest, StartRemovesTheImagesOfAnEarlierRunAndNothingElse) {
  std::filesystem::create_directories(TempDir());
  const std::string old = "0123456789abcdef0123456789abcdef.bin";
  for (const std::string& name :
       {old, std::string("notes.txt"), std::string("0123456789ABCDEF0123456789ABCDEF.bin"), std::string("0123.bin")})
    std::ofstream(TempDir() / name) << "x";
  std::filesystem::create_directory(TempDir() / "fedcba9876543210fedcba9876543210.bin");  // a folder stays

  service_->Start();
  // FilesIn sorts by byte value, so "0123.bin" comes before the longer name: '.' is smaller than
  // '4'.
  EXPECT_EQ(FilesIn(TempDir()), (std::vector<std::string>{"0123.bin", "0123456789ABCDEF0123456789ABCDEF.bin",
                                                          "fedcba9876543210fedcba9876543210.bin", "notes.txt"}));
  // Tokens do not survive a restart; a file left on disk does not make its name valid again.
  EXPECT_FALSE(service_->GetFilePath("0123456789abcdef0123456789abcdef").ok());
}

TEST_F(OTAServiceTest, TheDownloadUrlPointsAtThisServer) {
  // The URL is put together from the address, the port and the token as given; "abc" was never
  // issued.
  EXPECT_EQ(service_->DownloadUrl("abc"), "http://10.1.2.3:9000/api/ota/download/abc");
  // An empty port setting falls back to 8080.
  auto defaults = MakeService("");
  EXPECT_EQ(defaults->DownloadUrl("abc"), "http://10.1.2.3:8080/api/ota/download/abc");

  in_addr addr{};
  // This is the real lookup, not the fixed address from MakeService. Its result depends on the
  // machine, so only its form as an IPv4 address is checked.
  const std::string ip = OutboundIPv4();
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &addr), 1) << ip;
}

// The full path of an accepted update: the image is saved, the command goes through the hardware
// manager to the board, and the status changes once the board has answered without an error.
TEST_F(OTAServiceTest, TriggerSendsTheUrlAndDigestAndTakesTheControllerOffline) {
  service_->Start();
  AddNetworkController("c1", boardPort_);
  auto token = service_->SaveTempFirmware("new firmware");
  ASSERT_TRUE(token.ok());

  Status st = service_->TriggerUpdate("c1", *token);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("cmd"), "OTA_UPDATE");
  // The whole map is compared, so an extra parameter would fail the test too.
  EXPECT_EQ(got[0].at("params"), json::Map({{"url", "http://10.1.2.3:9000/api/ota/download/" + *token},
                                            {"sha256", *service_->ImageDigest(*token)}}));
  ASSERT_TRUE(got[0].at("id").is_number()) << got[0];
  // The id has to be a JSON number below one million, not a string.
  EXPECT_LT(got[0].at("id").get<double>(), 1'000'000);
  EXPECT_EQ(ControllerStatus("c1"), "offline");
}

TEST_F(OTAServiceTest, ATokenNeverIssuedIsSentWithoutADigest) {
  AddNetworkController("c1", boardPort_);
  // TriggerUpdate does not insist on a token it knows. Without a digest the sha256 key is left out
  // entirely, which the comparison of the whole map below proves.
  ASSERT_TRUE(service_->TriggerUpdate("c1", "feedfeedfeedfeedfeedfeedfeedfeed").ok());
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("params"),
            json::Map({{"url", "http://10.1.2.3:9000/api/ota/download/feedfeedfeedfeedfeedfeedfeedfeed"}}));
}

TEST_F(OTAServiceTest, TriggerFailuresNameTheirCauseAndLeaveTheStatus) {
  AddNetworkController("c1", boardPort_);
  sim::Script refuse;
  // Makes the board answer this one command with an error, which TriggerUpdate hands back behind
  // its own prefix.
  sim::Rule r;
  r.cmd = "OTA_UPDATE";
  r.error = "ERR_MISSING_URL";
  refuse.rules.push_back(r);
  board_.SetScript(refuse);
  Status refused = service_->TriggerUpdate("c1", "t");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "failed to send OTA trigger: ERR_MISSING_URL");
  // The controller goes offline only after the board has accepted; a refusal leaves it as it was
  // added.
  EXPECT_EQ(ControllerStatus("c1"), "online");

  Status unknown = service_->TriggerUpdate("nope", "t");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "controller not found: record not found");
}

TEST_F(OTAServiceTest, ASleepingControllerIsRefusedBeforeAnythingIsSent) {
  // The two rows separate the two grounds for refusal: "deep" is online but set to deep_sleep,
  // while "dozing" is always_on but currently sleeping. Either one is enough.
  AddNetworkController("deep", boardPort_, "ESP32_WROOM_32", "deep_sleep", "online");
  AddNetworkController("dozing", boardPort_, "ESP32_WROOM_32", "always_on", "sleeping");
  OTAHandler handler{service_.get()};
  for (const std::string id : {"deep", "dozing"}) {
    SCOPED_TRACE(id);
    http::Request req;
    req.method = "POST";
    req.body = json::Dump(json::Map({{"controllerId", id}, {"token", "t"}}));
    const http::Response res = handler.TriggerUpdate(req);
    // A refusal by the service answers 500; the 400 answers are for bodies that do not bind.
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(json::Parse(res.body),
              json::Parse(R"({"success":false,"error":"controller is in deep sleep mode. Please switch to always-on )"
                          R"(before OTA update"})"));
  }
  // Checked after the loop, so it covers both controllers.
  EXPECT_TRUE(board_.Received().empty());
  EXPECT_EQ(ControllerStatus("deep"), "online");
  EXPECT_EQ(ControllerStatus("dozing"), "sleeping");
}

// ---- the endpoints ----

TEST(OTARoutes, OnlyTheUploadTakesTheLargerBody) {
  // 64 MiB is sixteen times the largest image, so an upload that is slightly too big still fits
  // under the body limit and can be judged by its file part.
  EXPECT_EQ(InventoryBodyLimit("POST", "/firmware/ota/upload"), 64u * 1024 * 1024);
  // Method and path must both match, and the path is the one relative to the route group.
  EXPECT_EQ(InventoryBodyLimit("GET", "/firmware/ota/upload"), 0u);
  EXPECT_EQ(InventoryBodyLimit("POST", "/firmware/ota/trigger"), 0u);
  EXPECT_EQ(InventoryBodyLimit("POST", "/api/hardware/firmware/ota/upload"), 0u);  // below the group only
}

// Calls the handler's methods directly on a started service, without a router or a socket.
// Requests are therefore filled in by hand, with lowercase header names and the token among the
// route parameters.
class OTAHandlerTest : public OTAServiceTest {
 protected:
  void SetUp() override {
    OTAServiceTest::SetUp();
    service_->Start();
  }
  // Each call makes a fresh handler around the same service. The tokens live in the service, so an
  // upload and a later download need not share a handler.
  http::Response Upload(const std::string& body, const std::string& type = kFormType) {
    http::Request req;
    req.method = "POST";
    req.headers["content-type"] = type;
    req.body = body;
    return OTAHandler{service_.get()}.UploadFirmware(req);
  }
  http::Response Download(const std::string& token, std::map<std::string, std::string> headers = {}) {
    http::Request req;
    req.method = "GET";
    req.params["token"] = token;
    req.headers = std::move(headers);
    return OTAHandler{service_.get()}.DownloadFirmware(req);
  }
  // Compares parsed JSON, so key order and spacing do not matter, but an additional key does.
  static void ExpectFailure(const http::Response& res, int status, const std::string& error) {
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(json::Parse(res.body), json::Map({{"success", false}, {"error", error}})) << res.body;
  }
  static void ExpectText(const http::Response& res, int status, const std::string& text) {
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, text);
    // rfind with position 0 finds a match only at the very start, so this tests for a prefix and
    // lets a charset follow.
    EXPECT_EQ(res.GetHeader("Content-Type").rfind("text/plain", 0), 0u) << res.GetHeader("Content-Type");
  }
};

TEST_F(OTAHandlerTest, UploadAcceptsFourMebibytesAndRefusesOneByteMore) {
  const std::string image(kMaxFirmwareBytes, '\xa5');
  // The form's headers and delimiters push this body beyond 4 MiB, yet it is accepted: the limit
  // applies to the file part, not to the request.
  const http::Response ok = Upload(FormWithFile("firmware", image));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json::Value body = json::Parse(ok.body);
  EXPECT_EQ(body.at("success"), true);
  const std::string token = body.at("data").at("token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(ReadAll(TempDir() / (token + ".bin")), image);
  // Cleared away so that the empty folder below shows the refused upload left nothing.
  std::filesystem::remove(TempDir() / (token + ".bin"));

  ExpectFailure(Upload(FormWithFile("firmware", image + "!")), 400, "Firmware file too large (max 4MB)");
  EXPECT_TRUE(FilesIn(TempDir()).empty());
}

TEST_F(OTAHandlerTest, UploadTakesTheFilePartEvenAfterATextFieldOfTheSameName) {
  // The text field comes first on purpose: taking the first part named "firmware" would store "not
  // the image".
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"firmware\"\r\n\r\nnot the image\r\n" +
                           FormWithFile("firmware", "the image");
  const http::Response res = Upload(body);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string token = json::Parse(res.body).at("data").at("token");
  EXPECT_EQ(ReadAll(TempDir() / (token + ".bin")), "the image");
}

TEST_F(OTAHandlerTest, UploadWithoutAFirmwareFileIsRefused) {
  const std::string noFile = "--XyZ\r\nContent-Disposition: form-data; name=\"firmware\"\r\n\r\ntext\r\n--XyZ--\r\n";
  // An empty file name with no bytes is what a browser sends when the form goes off without a
  // chosen file.
  const std::string emptyInput = FormWithFile("firmware", "", "");
  // In order: a file under another field name, a text field, an empty file input, a good body with
  // the wrong content type, a broken body, and nothing at all. They share one answer.
  for (const auto& [body, type] :
       std::vector<std::pair<std::string, std::string>>{{FormWithFile("image", "bytes"), kFormType},
                                                        {noFile, kFormType},
                                                        {emptyInput, kFormType},
                                                        {FormWithFile("firmware", "bytes"), "application/octet-stream"},
                                                        {"--XyZ\r\nbroken", kFormType},
                                                        {"", ""}}) {
    SCOPED_TRACE(body);
    ExpectFailure(Upload(body, type), 400, "No firmware file provided");
  }
  EXPECT_TRUE(FilesIn(TempDir()).empty());

  // The upload itself is valid, so the 500 can only come from the handler having no service.
  http::Request req;
  req.headers["content-type"] = kFormType;
  req.body = FormWithFile("firmware", "bytes");
  ExpectFailure(OTAHandler{}.UploadFirmware(req), 500, "OTA Service not initialized");
}

TEST_F(OTAHandlerTest, DownloadServesTheImageWhileTheTokenLives) {
  const std::string image = "0123456789";
  auto token = service_->SaveTempFirmware(image);
  ASSERT_TRUE(token.ok());

  const http::Response whole = Download(*token);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, image);
  EXPECT_EQ(whole.GetHeader("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.GetHeader("Content-Description"), "File Transfer");
  EXPECT_EQ(whole.GetHeader("Content-Transfer-Encoding"), "binary");
  EXPECT_EQ(whole.GetHeader("Content-Disposition"), "attachment; filename=" + *token + ".bin");
  // The date is taken from the answer and sent back below, so the test need not know when the file
  // was written.
  const std::string modified = whole.GetHeader("Last-Modified");
  EXPECT_FALSE(modified.empty());

  // The image has ten bytes, numbered 0 to 9. An open range from 4 covers 4 to 9, which is six
  // bytes.
  const http::Response part = Download(*token, {{"range", "bytes=4-"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "456789");
  EXPECT_EQ(part.GetHeader("Content-Range"), "bytes 4-9/10");

  // A date equal to Last-Modified counts as unchanged, hence 304 with no body.
  const http::Response unchanged = Download(*token, {{"if-modified-since", modified}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(unchanged.GetHeader("Content-Disposition"), "attachment; filename=" + *token + ".bin");
  // The conditions are weighed before a range, and neither needs the bytes.
  const http::Response unchangedRange = Download(*token, {{"if-modified-since", modified}, {"range", "bytes=4-"}});
  EXPECT_EQ(unchangedRange.status, 304);
  EXPECT_EQ(unchangedRange.body, "");
  // The date lies long before the file was written, so the condition fails and 412 wins over the
  // range. With the file's own date, just below, the range is served.
  const http::Response changed =
      Download(*token, {{"if-unmodified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"range", "bytes=4-"}});
  EXPECT_EQ(changed.status, 412);
  EXPECT_EQ(changed.body, "");
  EXPECT_EQ(changed.GetHeader("Last-Modified"), modified);
  const http::Response stillSame = Download(*token, {{"if-unmodified-since", modified}, {"range", "bytes=4-"}});
  EXPECT_EQ(stillSame.status, 206);
  EXPECT_EQ(stillSame.body, "456789");
  // Offset 10 is one past the last byte. The 416 answer gives only the total size, so a client can
  // correct its range.
  const http::Response outside = Download(*token, {{"range", "bytes=10-"}});
  EXPECT_EQ(outside.status, 416);
  EXPECT_EQ(outside.GetHeader("Content-Range"), "bytes */10");

  // Any number of downloads until it expires; then the same answer as for a stranger.
  EXPECT_EQ(Download(*token).body, image);
  Advance(601s);
  // GetFilePath would still say "token expired" here if no clean-up has run; the endpoint uses one
  // text for both cases.
  ExpectText(Download(*token), 404, "Invalid or expired token");
  ExpectText(Download("0123456789abcdef0123456789abcdef"), 404, "Invalid or expired token");
  ExpectText(Download(""), 400, "Missing token");
  http::Request req;
  // The token is filled in so that the missing service is the only thing wrong.
  req.params["token"] = "t";
  ExpectText(OTAHandler{}.DownloadFirmware(req), 500, "OTA Service not initialized");
}

TEST_F(OTAHandlerTest, DownloadOfARemovedFileSaysSo) {
  auto token = service_->SaveTempFirmware("img");
  ASSERT_TRUE(token.ok());
  // Only the file goes; the service still knows the token. That is why the 404 has a different
  // text from the one for an expired token.
  std::filesystem::remove(TempDir() / (*token + ".bin"));
  ExpectText(Download(*token), 404, "Firmware file missing");
}

TEST_F(OTAHandlerTest, TriggerBodiesThatDoNotBindAnswer400AndSendNothing) {
  AddNetworkController("c1", boardPort_);
  const std::string needId =
      "Key: 'OTATriggerRequest.ControllerID' Error:Field validation for 'ControllerID' failed on the 'required' tag";
  const std::string needToken =
      "Key: 'OTATriggerRequest.Token' Error:Field validation for 'Token' failed on the 'required' tag";
  // All missing fields are reported together, one per line, and an empty string counts as missing.
  // A value of the wrong type is reported by itself, and a body that is not an object is refused
  // as a whole.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", needId + "\n" + needToken},
      {R"({"controllerId":"c1"})", needToken},
      {R"({"token":"t","controllerId":""})", needId},
      {R"({"controllerId":5,"token":"t"})",
       "json: cannot unmarshal number 5 into field OTATriggerRequest.controllerId of type string"},
      {"[1]", "json: cannot unmarshal array into value of type OTATriggerRequest"},
      {R"("c1")", "json: cannot unmarshal string into value of type OTATriggerRequest"},
      {"5", "json: cannot unmarshal number into value of type OTATriggerRequest"},
      {"true", "json: cannot unmarshal bool into value of type OTATriggerRequest"},
  };
  OTAHandler handler{service_.get()};
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    http::Request req;
    req.body = body;
    ExpectFailure(handler.TriggerUpdate(req), 400, error);
  }
  http::Request notJson;
  // For JSON that breaks off only the status is checked; the parser's wording is left open.
  notJson.body = "{";
  EXPECT_EQ(handler.TriggerUpdate(notJson).status, 400);
  // Must come before the valid request below, which does reach the board.
  EXPECT_TRUE(board_.Received().empty());

  http::Request good;
  // The token was never issued, but as the service sends such tokens too, the answer is 200.
  good.body = R"({"controllerId":"c1","token":"t"})";
  const http::Response res = handler.TriggerUpdate(good);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json::Parse(res.body), json::Parse(R"({"success":true,"message":"OTA update triggered successfully"})"));
  // The same body that has just succeeded, so only the missing service can cause the 500.
  ExpectFailure(OTAHandler{}.TriggerUpdate(good), 500, "OTA Service not initialized");
}

}  // namespace
}  // namespace vm::inventory
