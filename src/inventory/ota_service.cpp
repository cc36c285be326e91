/*
 * Stores uploaded firmware images as files named by a random token and tells boards to fetch them.
 * Saving an image writes the file and then records its path, expiry and digest in a map;
 * triggering an update sends the board a URL holding the token, and the download looks the path up
 * by that token. A reader-writer lock guards the map, and a background thread drops expired
 * entries with their files. The map lives in memory only, so starting the service first deletes
 * images left on disk, which no token can reach any more.
 */
#include "inventory/ota_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board/packet.h"
#include "core/crypto.h"
#include "core/folders.h"
#include "core/json.h"
#include "core/log.h"
#include "db/controller_store.h"
#include "db/status_cascade.h"
#include "hardware/hardware_manager.h"

namespace vm::inventory {
namespace {

using Clock = std::chrono::system_clock;

// Gives 32 hex digits. The file name check below uses the same constant, so names written and
// names recognised stay in step.
constexpr std::size_t kTokenBytes = 16;

// Reads errno, so it has to run before any other call that may overwrite it.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Closes the descriptor unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands over the descriptor and forgets it, so the destructor cannot close it a second time. By
  // then the number might belong to a file opened by another thread.
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// A write may take only part of the data: of 100 bytes the first call may accept 60, and the loop
// goes on with the remaining 40. An interrupted call is repeated, other errors end the copy.
Status WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(Errno("write"));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// "<32 lower-case hex digits>.bin": the only names this service writes.
bool IsImageName(const std::string& name) {
  // 32 digits plus ".bin" make 36 characters. Testing the length first keeps the later indexing in
  // range.
  if (name.size() != kTokenBytes * 2 + 4 || name.compare(kTokenBytes * 2, 4, ".bin") != 0) return false;
  for (std::size_t i = 0; i < kTokenBytes * 2; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Finds the address this machine would use towards the outside, which is the one a board is given
// for its download. Each step that fails yields the fallback, so callers always get some text.
std::string OutboundIPv4() {
  constexpr const char* kFallback = "192.168.1.100";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kFallback;
  Fd guard{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  // Connecting a datagram socket only picks the route and the local address; nothing is sent.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return kFallback;
  // The connect has bound the socket to a local address, which is read back here.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return kFallback;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return kFallback;
  return text;
}

// Fills in the clock and the address lookup when the caller left them empty, so the other methods
// can call them without a test.
OTAService::OTAService(db::Database& db, bus::EventBus& bus, hardware::HardwareManager& manager, Options options)
    : db_(db), bus_(bus), manager_(manager), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.outboundIp) options_.outboundIp = OutboundIPv4;
}

// The thread uses this object's members, so it must have ended before they are destroyed.
OTAService::~OTAService() { Stop(); }

Clock::time_point OTAService::Now() const { return options_.now(); }

// Call it before the first upload is accepted: the leftover removal goes by file name alone and
// would also delete an image saved earlier in this run. A folder that cannot be made is only
// logged, and saving an image then reports the error.
void OTAService::Start() {
  if (Status st = MakeFolders(options_.tempDir); !st)
    log::Warn("⚠️ [OTA] Cannot prepare the firmware folder",
              {{"path", options_.tempDir.string()}, {"error", st.error()}});
  RemoveLeftovers();
  cleanup_ = std::jthread([this](std::stop_token stop) { CleanupLoop(stop); });
}

// May be called repeatedly, as the destructor does after an explicit stop. The join waits for a
// sweep in progress, including its callback.
void OTAService::Stop() {
  if (!cleanup_.joinable()) return;
  cleanup_.request_stop();
  cleanup_.join();
}

void OTAService::RemoveLeftovers() {
  std::error_code ec;
  std::size_t removed = 0;
  for (auto it = std::filesystem::directory_iterator(options_.tempDir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!IsImageName(it->path().filename().string())) continue;
    std::error_code kind;
    // Looks at the entry itself, not at a link's target. A link with an image name is removed as a
    // link, and a folder of such a name is left alone.
    const auto status = it->symlink_status(kind);
    if (kind || !(std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status))) continue;
    std::error_code rm;
    if (std::filesystem::remove(it->path(), rm)) ++removed;
  }
  if (removed > 0) log::Info("🧹 [OTA] Removed firmware images of an earlier run", {{"count", json::Value(removed)}});
}

// Waits before it sweeps, so the first sweep comes one full interval after the start.
void OTAService::CleanupLoop(std::stop_token stop) {
  std::unique_lock lk(stopMu_);
  while (!stop.stop_requested()) {
    // Nothing but the stop ends the wait early.
    stopCv_.wait_for(lk, stop, options_.cleanupEvery, [] { return false; });
    if (stop.stop_requested()) break;
    // This mutex serves the wait only; it is released so that the sweep and the callback run
    // without it.
    lk.unlock();
    const std::size_t forgotten = CleanupExpired();
    if (options_.afterCleanup) options_.afterCleanup(forgotten);
    lk.lock();
  }
}

std::size_t OTAService::CleanupExpired() {
  std::unique_lock lk(mu_);
  const auto now = Now();
  std::size_t forgotten = 0;
  for (auto it = images_.begin(); it != images_.end();) {
    // An image whose expiry equals the current time is kept, matching the look-ups below. A file
    // that cannot be deleted still loses its entry, and its name lets the next start remove it.
    if (it->second.expiresAt < now) {
      std::error_code ec;
      std::filesystem::remove(it->second.path, ec);
      it = images_.erase(it);
      ++forgotten;
    } else {
      ++it;
    }
  }
  return forgotten;
}

Result<std::string> OTAService::SaveTempFirmware(std::string_view image) {
  // Refused before anything is created, so an oversized image leaves no trace.
  if (image.size() > kMaxFirmwareBytes)
    return Error("failed to save firmware file: image larger than " + std::to_string(kMaxFirmwareBytes) + " bytes");
  // Hashed before the lock: it only reads the caller's bytes.
  crypto::Sha256 hash;
  hash.Update(image);
  std::string digest = hash.HexDigest();
  // An empty digest is how the hash reports failure. Stopping here keeps images without a digest
  // out of the map.
  if (digest.empty()) return Error("failed to save firmware file: hashing the image failed");

  // Held until the entry is stored, so look-ups and the sweep see either no image or a complete
  // one.
  std::unique_lock lk(mu_);

  auto random = crypto::RandomBytes(kTokenBytes);
  if (!random) return Error::Wrap("failed to create temp file: ", random.error());
  const std::string token = crypto::HexEncode(*random);
  const std::filesystem::path path = options_.tempDir / (token + ".bin");

  // Exclusive: never writes through a file or a link that is already there. The mode is set
  // again after the umask had its say, so the image is readable by this user alone.
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return Error("failed to create temp file: " + Errno(("open " + path.string()).c_str()));

  // Used only once the exclusive open has succeeded, so the file it deletes is the one created
  // here and never an older one.
  auto fail = [&](Error why) -> Error {
    if (file.fd >= 0) ::close(file.Release());
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return Error::Wrap("failed to save firmware file: ", std::move(why));
  };
  if (::fchmod(file.fd, 0600) != 0) return fail(Error(Errno("chmod")));
  if (Status st = WriteAll(file.fd, image.data(), image.size()); !st) return fail(st.error());
  // Closed explicitly because a late write error can surface at this point. Release has already
  // cleared the guard, so the failure path does not close again.
  if (::close(file.Release()) != 0) return fail(Error(Errno("close")));

  // Comes last, so a token never leads to a partly written file.
  images_[token] = Image{path, Now() + options_.tokenLife, std::move(digest)};
  return token;
}

Result<std::filesystem::path> OTAService::GetFilePath(const std::string& token) const {
  std::shared_lock lk(mu_);
  auto it = images_.find(token);
  if (it == images_.end()) return Error("invalid or expired token");
  // Sweeps run only at intervals, so an expired entry may still be in the map and has to be
  // refused here.
  if (it->second.expiresAt < Now()) return Error("token expired");
  return it->second.path;
}

std::optional<std::string> OTAService::ImageDigest(const std::string& token) const {
  std::shared_lock lk(mu_);
  auto it = images_.find(token);
  if (it == images_.end() || it->second.expiresAt < Now()) return std::nullopt;
  return it->second.sha256;
}

// The address is looked up on every call, so a changed network is picked up. The path has to match
// the route that serves the download.
std::string OTAService::DownloadUrl(const std::string& token) const {
  const std::string port = options_.port.empty() ? "8080" : options_.port;
  return "http://" + options_.outboundIp() + ":" + port + "/api/ota/download/" + token;
}

Status OTAService::TriggerUpdate(const std::string& controllerId, const std::string& token) {
  auto controller = db::FindController(db_, controllerId);
  if (!controller) return Error::Wrap("controller not found: ", controller.error());
  // A sleeping board listens only in its short check-in windows and cannot take an image.
  if (controller->OperationMode == "deep_sleep" || controller->Status == "sleeping")
    return Error("controller is in deep sleep mode. Please switch to always-on before OTA update");

  json::Value params = json::Map({{"url", DownloadUrl(token)}});
  // Without a digest the board takes the image unchecked, as boards did before digests were sent.
  if (auto digest = ImageDigest(token); digest && !digest->empty()) json::MapSet(params, "sha256", *digest);

  // The URL and the token stay out of the log: anyone holding them can fetch the image.
  log::Info("Triggering OTA Update", {{"controller", controllerId}});

  board::HardwarePacket packet;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Now().time_since_epoch()).count();
  // Keeps the microseconds within the second: 1700000123456789 gives "456789". Adding a million
  // before the second remainder keeps times before 1970 positive, so -5 gives "999995". Leading
  // zeros are not written.
  packet.ID = std::to_string(((micros % 1'000'000) + 1'000'000) % 1'000'000);
  packet.Cmd = "OTA_UPDATE";
  packet.Params = std::move(params);
  auto ack = manager_.EnqueueCommand(controllerId, options_.ackTimeout, packet);
  // Returns before the status is touched, so a board that was not reached is not marked offline.
  if (!ack) return Error::Wrap("failed to send OTA trigger: ", ack.error());

  // The board restarts with the new image; the watchdog brings it back once it answers again.
  if (Status st = db::CascadeControllerStatus(db_, bus_, controllerId, "offline"); !st)
    log::Warn("Failed to cascade offline status after OTA trigger", {{"error", st.error()}});
  // Still a success when only the status change failed, because the update command has already
  // gone through.
  return {};
}

}  // namespace vm::inventory
