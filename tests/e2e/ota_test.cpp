// Over-the-air updates against the running server: an image is uploaded as a browser sends it,
// fetched back as a board fetches it, and a trigger reaches a simulated UDP board, whose
// controller then goes offline on /ws while it restarts.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "board_sim.h"
#include "core/crypto.h"
#include "core/json.h"
#include "harness.h"
#include "ws_listener.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the server as its own process and checks firmware updates from both ends, over HTTP and in
// the upload folder on disk. An image goes in through Upload, which yields a token; that token
// names the stored file and ends the download URL. The first test follows one image through
// storing, refusals, full and partial downloads and loss of its file. The second writes
// controllers into the database while the server is stopped, then triggers updates and compares
// what the simulated board received. In both, the server has to run once beforehand, because that
// run creates the folder and the database.
constexpr size_t kFourMiB = 4 * 1024 * 1024;
const std::vector<std::string> kForm = {"Content-Type: multipart/form-data; boundary=----vmOtaBoundary"};

// Builds a complete multipart body with one file part. The delimiter is the boundary from kForm
// with two more dashes in front, and the last one also ends in two dashes; changing the boundary
// in one place only makes the body unreadable. The bytes go in unescaped, so they must not contain
// the delimiter.
std::string FormWithFile(const std::string& field, const std::string& bytes) {
  return "------vmOtaBoundary\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"sketch.ino.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes +
         "\r\n------vmOtaBoundary--\r\n";
}

// Bytes that are not all alike, so an offset error shows.
std::string Image(size_t n) {
  std::string s(n, '\0');
  // The first term alone would repeat every 256 bytes; adding the block number shifts the pattern
  // in each 4 KiB block. Byte 0 is 0, while byte 4096 is 536576 + 1, which is 1 after the mask.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

std::string OtaDir(const ServerProcess& srv) { return srv.Dir() + "/data/ota_temp"; }

size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  // The error code overloads keep a missing folder from throwing: the loop is then skipped and the
  // count is 0. Entries of any kind count, without descending into subfolders.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

std::string Upload(const ServerProcess& srv, const std::string& image) {
  // The status is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value. A reply without a token gives an empty string, so callers assert on the token before
  // using it.
  auto r = Http("POST", srv.Url("/api/hardware/firmware/ota/upload"), FormWithFile("firmware", image), kForm, 60000);
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  return Data(r).value("token", "");
}

TEST(OtaUpdates, UploadAndDownloadKeepTheImageExactAndPrivate) {
  ServerProcess srv;
  srv.StartHealthy();  // creates the folder
  ASSERT_EQ(srv.Stop(), 0);
  // An image of an earlier run: its token is gone, so is the file.
  const std::string stale = OtaDir(srv) + "/00112233445566778899aabbccddeeff.bin";
  // Planted while the server is down, so that the next start finds it. Nothing waits before the
  // check below, so the file must be gone by the time StartHealthy returns.
  WriteFile(stale, "old image");
  srv.StartHealthy();
  EXPECT_FALSE(std::filesystem::exists(stale));

  const std::string image = Image(kFourMiB);
  const std::string token = Upload(srv, image);
  // The token becomes a file name and part of a URL below, so the test stops here if it is not
  // exactly 32 lower-case hex digits.
  ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  const std::string path = OtaDir(srv) + "/" + token + ".bin";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits; 0600 lets only the
  // owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An image of exactly 4194304 bytes is accepted, so the limit is inclusive; the next upload has
  // 4194305 and is refused.
  EXPECT_EQ(static_cast<size_t>(st.st_size), kFourMiB);

  // One byte more, and a form without the part.
  auto tooLarge =
      Http("POST", srv.Url("/api/hardware/firmware/ota/upload"), FormWithFile("firmware", image + "x"), kForm, 60000);
  EXPECT_EQ(tooLarge.status, 400);
  EXPECT_EQ(Body(tooLarge), json::Map({{"success", false}, {"error", "Firmware file too large (max 4MB)"}}));
  // A text field of the same name before the file part does not hide the image.
  const std::string textFirst =
      "------vmOtaBoundary\r\nContent-Disposition: form-data; name=\"firmware\"\r\n\r\nnotes\r\n" +
      FormWithFile("firmware", "after the text");
  auto behindText = Http("POST", srv.Url("/api/hardware/firmware/ota/upload"), textFirst, kForm);
  ASSERT_EQ(behindText.status, 200) << behindText.body;
  const std::string behindToken = Data(behindText).value("token", "");
  EXPECT_EQ(ReadFile(OtaDir(srv) + "/" + behindToken + ".bin"), "after the text");
  // Removed so that the count further down sees the first image alone.
  std::filesystem::remove(OtaDir(srv) + "/" + behindToken + ".bin");

  auto noPart = Http("POST", srv.Url("/api/hardware/firmware/ota/upload"), FormWithFile("image", "x"), kForm);
  EXPECT_EQ(noPart.status, 400);
  EXPECT_EQ(Body(noPart), json::Parse(R"({"success":false,"error":"No firmware file provided"})"));
  // The one file left is the first image, which shows that neither refused upload left anything
  // behind.
  EXPECT_EQ(CountFiles(OtaDir(srv)), 1u);

  // Twice in full, as a board that retries would.
  const std::string url = srv.Url("/api/ota/download/" + token);
  for (int i = 0; i < 2; ++i) {
    auto whole = Http("GET", url, "", {}, 60000);
    EXPECT_EQ(whole.status, 200) << whole.error;
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not megabytes of binary.
    EXPECT_TRUE(whole.body == image) << "the download differs from the upload (" << whole.body.size() << " bytes)";
    EXPECT_EQ(whole.headers["content-length"], std::to_string(kFourMiB));
    EXPECT_EQ(whole.headers["content-disposition"], "attachment; filename=" + token + ".bin");
    EXPECT_EQ(whole.headers["content-description"], "File Transfer");
    EXPECT_EQ(whole.headers["content-transfer-encoding"], "binary");
    EXPECT_EQ(whole.headers["content-type"], "application/octet-stream");
    EXPECT_FALSE(whole.headers["last-modified"].empty());
  }
  // The replies in the loop are gone by now, and the conditional request below needs a
  // Last-Modified value from the server.
  auto whole = Http("GET", url);
  auto range = Http("GET", url, "", {"Range: bytes=1000-1999"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.headers["content-range"], "bytes 1000-1999/" + std::to_string(kFourMiB));
  // Both ends of a byte range are inclusive, so 1000-1999 is 1000 bytes starting at offset 1000.
  EXPECT_TRUE(range.body == image.substr(1000, 1000));
  auto unchanged = Http("GET", url, "", {"If-Modified-Since: " + whole.headers["last-modified"]});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());

  auto unknown = Http("GET", srv.Url("/api/ota/download/ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Invalid or expired token");
  // A result of 0 from rfind with position 0 means the value starts with this text, so a charset
  // may follow.
  EXPECT_EQ(unknown.headers["content-type"].rfind("text/plain", 0), 0u) << unknown.headers["content-type"];

  // The token is still known but its file is not there, which must give a different message from
  // an unknown token.
  std::filesystem::remove(path);
  auto missing = Http("GET", url);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Firmware file missing");
  EXPECT_EQ(missing.headers["content-type"].rfind("text/plain", 0), 0u);
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(OtaUpdates, TriggerSendsTheBoardItsImageAndTakesTheControllerOffline) {
  sim::BoardSim board;
  auto udp = board.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();

  ServerProcess srv;
  srv.StartHealthy();
  // Stopped before the rows are written, so the next start reads them from the database. The inner
  // scope closes the connection before that start.
  ASSERT_EQ(srv.Stop(), 0);
  {
    SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READWRITE);
    SQLite::Statement c(db,
                        "INSERT INTO controllers (id, name, type, status, is_active, operation_mode, conn_type, "
                        "conn_ip, conn_port) VALUES (?, ?, 'ESP32_WROOM_32', ?, 1, ?, 'network', '127.0.0.1', ?)");
    // All three controllers point at the one simulated board, so any request sent to any of them
    // shows up in its received lines.
    for (const auto& [id, status, mode] :
         {std::tuple{"c1", "online", "always_on"}, std::tuple{"c2", "online", "always_on"},
          std::tuple{"sleepy", "online", "deep_sleep"}}) {
      c.bind(1, id);
      c.bind(2, std::string("ctl-") + id);
      c.bind(3, status);
      c.bind(4, mode);
      c.bind(5, *udp);
      c.exec();
      // SQLite does not accept new bindings on a statement that has run until it is reset.
      c.reset();
    }
  }
  srv.StartHealthy();
  // Connected before any trigger, so the offline event cannot pass unseen.
  WsListener ws(srv);
  ASSERT_TRUE(ws.Welcomed());

  const std::string image = Image(200'000);
  const std::string token = Upload(srv, image);
  ASSERT_FALSE(token.empty());
  crypto::Sha256 digest;
  digest.Update(image);
  const std::string sha = digest.HexDigest();

  auto trigger = [&](const std::string& id, const std::string& tok) {
    return Http("POST", srv.Url("/api/hardware/firmware/ota/trigger"),
                json::Dump(json::Map({{"controllerId", id}, {"token", tok}})), kJson, 40000);
  };
  // Parses everything the board has received since the start, skipping lines that are not JSON
  // objects. The result is cumulative: one request after the first successful trigger, two after
  // the second.
  auto otaRequests = [&] {
    std::vector<json::Value> out;
    for (const auto& line : board.Received()) {
      auto v = json::TryParse(line);
      if (v && v->is_object() && v->value("cmd", "") == "OTA_UPDATE") out.push_back(*v);
    }
    return out;
  };

  // A sleeping board is refused before anything goes out.
  auto asleep = trigger("sleepy", token);
  EXPECT_EQ(asleep.status, 500);
  EXPECT_EQ(Body(asleep), json::Parse(R"({"success":false,"error":"controller is in deep sleep mode. Please )"
                                      R"(switch to always-on before OTA update"})"));
  EXPECT_TRUE(otaRequests().empty());

  auto ok = trigger("c1", token);
  EXPECT_EQ(ok.status, 200) << ok.body << ok.error;
  EXPECT_EQ(Body(ok), json::Parse(R"({"success":true,"message":"OTA update triggered successfully"})"));
  // Read without waiting, so the request must have reached the board by the time the trigger is
  // answered.
  auto sent = otaRequests();
  ASSERT_EQ(sent.size(), 1u) << srv.Log();
  const json::Value params = sent[0].value("params", json::Value());
  // The host may be any dotted IPv4 address, as it depends on the machine; port, path and token
  // must match exactly.
  EXPECT_TRUE(std::regex_match(params.value("url", ""),
                               std::regex(R"(http://\d+\.\d+\.\d+\.\d+:)" + srv.Port() + "/api/ota/download/" + token)))
      << params;
  EXPECT_EQ(params.value("sha256", ""), sha);
  auto offline = ws.WaitFor(
      "DEVICE_OFFLINE", [](const json::Value& d) { return d.value("id", "") == "c1"; }, 10s);
  EXPECT_TRUE(offline) << ws.All();

  // A token this server never issued still goes out, without a digest.
  auto stranger = trigger("c2", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(stranger.status, 200) << stranger.body;
  sent = otaRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].at("params").contains("sha256")) << sent[1];
  EXPECT_NE(sent[1].at("params").value("url", "").find("/api/ota/download/0123456789abcdef0123456789abcdef"),
            std::string::npos);

  auto unbound = Http("POST", srv.Url("/api/hardware/firmware/ota/trigger"), "{}", kJson);
  EXPECT_EQ(unbound.status, 400);
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
