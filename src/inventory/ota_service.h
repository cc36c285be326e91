#pragma once
// Over-the-air firmware updates, the server's side: an uploaded image is kept for ten minutes
// under a random token in data/ota_temp; a trigger tells a Wi-Fi board, through its controller's
// raw command queue, to fetch the image from this server and restart with it, and marks the
// controller offline while it does.
//
//   OTAService ota(db, bus, manager, {.port = cfg.Server.Port});
//   ota.Start();                                        // folder, leftovers, clean-up task
//   auto token = ota.SaveTempFirmware(imageBytes);      // 32 hex digits
//   Status st = ota.TriggerUpdate("c1", *token);        // "OTA_UPDATE" {"url", "sha256"}
//
// Every image file is created exclusively, readable by this user alone, and hashed (SHA-256) when
// it is written; the board gets the digest with the URL so it can check what it downloaded. A
// failed save leaves neither a file nor a token.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/time_service.h"

namespace vm::bus {
class EventBus;
}
namespace vm::db {
class Database;
}
namespace vm::hardware {
class HardwareManager;
}

namespace vm::inventory {

// The largest image accepted: 4 MiB, exactly that size included.
inline constexpr std::size_t kMaxFirmwareBytes = 4 * 1024 * 1024;

// The outbound IPv4 address of this machine: the local address of a UDP socket aimed at a public
// address (nothing is sent); "192.168.1.100" when there is no route.
std::string OutboundIPv4();

class OTAService {
 public:
  struct Options {
    std::filesystem::path tempDir = "data/ota_temp";
    std::string port{};                               // server.port; "8080" when empty
    NowFunction now{};                                // default: the system clock
    std::function<std::string()> outboundIp{};        // default: OutboundIPv4
    std::chrono::seconds tokenLife{600};              // from the end of the upload
    std::chrono::milliseconds cleanupEvery{120'000};  // the clean-up task's period
    std::chrono::milliseconds ackTimeout{30'000};     // the board's acknowledgement of the trigger
    // Runs on the clean-up task after each of its passes, with how many tokens it forgot (tests).
    std::function<void(std::size_t forgotten)> afterCleanup{};
  };

  // The references must outlive the service.
  OTAService(db::Database& db, bus::EventBus& bus, hardware::HardwareManager& manager, Options options);
  // Stops the clean-up task and waits for it. Image files stay; the next start removes them.
  ~OTAService();
  OTAService(const OTAService&) = delete;
  OTAService& operator=(const OTAService&) = delete;

  // Creates the folder and its missing parents (each 0755 less the umask; one that exists keeps
  // its permissions; a failure is logged and the service goes on), removes
  // the images an earlier run left there (their tokens died with it), and starts the clean-up
  // task. Call once.
  void Start();
  // Stops the clean-up task (also done by the destructor).
  void Stop();

  // Writes the image under a new token, holding the write lock for the whole write, and answers
  // the token (32 lower-case hex digits). Errors: "failed to create temp file: <why>", "failed to
  // save firmware file: <why>" (more than kMaxFirmwareBytes bytes, a failed hash or a write
  // failure); neither leaves a file or a token.
  Result<std::string> SaveTempFirmware(std::string_view image);

  // The image's path. Errors: "invalid or expired token" (unknown), "token expired" (its expiry
  // lies in the past; the clean-up has not removed it yet).
  Result<std::filesystem::path> GetFilePath(const std::string& token) const;
  // The SHA-256 of a known, unexpired token's image; nullopt otherwise.
  std::optional<std::string> ImageDigest(const std::string& token) const;

  // "http://<outbound address>:<port>/api/ota/download/<token>".
  std::string DownloadUrl(const std::string& token) const;

  // Sends the controller "OTA_UPDATE" with the download URL (and "sha256" when the token is
  // known and its image has a digest; an unknown one is sent all the same and fails at the download), waits for the
  // board's acknowledgement and sets the controller offline through the status cascade, since the board restarts.
  // Errors: "controller not found: <why>", "controller is in deep sleep mode. Please switch to always-on before OTA
  // update" (nothing is sent), "failed to send OTA trigger: <why>".
  Status TriggerUpdate(const std::string& controllerId, const std::string& token);

  // One clean-up pass: forgets every token whose expiry lies before now and deletes its file (a
  // failed deletion is ignored). Answers how many were forgotten. The task runs it periodically.
  std::size_t CleanupExpired();

  const std::filesystem::path& TempDir() const { return options_.tempDir; }

 private:
  struct Image {
    std::filesystem::path path;
    std::chrono::system_clock::time_point expiresAt;
    std::string sha256;
  };

  std::chrono::system_clock::time_point Now() const;
  void RemoveLeftovers();
  void CleanupLoop(std::stop_token stop);

  db::Database& db_;
  bus::EventBus& bus_;
  hardware::HardwareManager& manager_;
  Options options_;

  mutable std::shared_mutex mu_;  // guards images_ and the writing of image files
  std::map<std::string, Image> images_;

  std::mutex stopMu_;
  std::condition_variable_any stopCv_;
  std::jthread cleanup_;  // last: stopped and joined first
};

}  // namespace vm::inventory
