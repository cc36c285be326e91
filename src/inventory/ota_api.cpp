#include "inventory/ota_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <variant>

#include "core/log.h"
#include "db/record_json.h"
#include "http/byte_ranges.h"
#include "http/multipart.h"
#include "inventory/ota_service.h"

namespace vm::inventory {
namespace {

constexpr const char* kNotInitialized = "OTA Service not initialized";

http::Response Failure(int status, const std::string& message) {
  return http::Response::Json(status, http::Fail(message));
}

struct TriggerRequest {
  std::string controllerId;
  std::string token;
};

// Both members are required and must not be empty; the texts are the binder's, one line per
// missing member.
Result<TriggerRequest> BindTrigger(const http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return Error(err);
  constexpr const char* kRecord = "OTATriggerRequest";
  TriggerRequest out;
  db::RecordReader r(*body, kRecord);
  r.String("controllerId", out.controllerId).String("token", out.token);
  if (!r.status()) return r.status().error();
  std::string missing;
  auto require = [&](const std::string& value, const char* field) {
    if (!value.empty()) return;
    if (!missing.empty()) missing += "\n";
    missing += std::string("Key: '") + kRecord + "." + field + "' Error:Field validation for '" + field +
               "' failed on the 'required' tag";
  };
  require(out.controllerId, "ControllerID");
  require(out.token, "Token");
  if (!missing.empty()) return Error(missing);
  return out;
}

// The whole file and its modification time, read from one open descriptor so that both belong to
// the same file even if it is removed meanwhile.
struct ImageFile {
  std::string bytes;
  std::chrono::system_clock::time_point modified;
};
enum class ReadFailure { Missing, Unreadable };

std::variant<ImageFile, ReadFailure> ReadImage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ReadFailure::Missing;
  struct stat st {};
  ImageFile out;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out.modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t at = 0;
    while (ok && at < out.bytes.size()) {
      const ssize_t n = ::read(fd, out.bytes.data() + at, out.bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;  // a file cut short while read: serve what it holds now
        break;
      }
      at += static_cast<std::size_t>(n);
    }
    out.bytes.resize(at);
  }
  ::close(fd);
  if (!ok) return ReadFailure::Unreadable;
  return out;
}

}  // namespace

http::Response OTAHandler::UploadFirmware(http::Request& req) const {
  // A body that is no multipart form holds no file either.
  auto form = http::ParseMultipartForm(req.Header("Content-Type"), req.body);
  const http::MultipartPart* file = form ? form->Field("firmware") : nullptr;
  // A file part carries a file name; a file input left empty sends an empty one.
  if (file == nullptr || !file->fileName || file->fileName->empty()) {
    if (!form) log::Debug("OTA upload is no multipart form", {{"error", form.error()}});
    return Failure(400, "No firmware file provided");
  }
  // Counted on the bytes that arrived, not on any size the client declared.
  if (file->data.size() > kMaxFirmwareBytes) return Failure(400, "Firmware file too large (max 4MB)");
  if (service == nullptr) return Failure(500, kNotInitialized);

  auto token = service->SaveTempFirmware(file->data);
  if (!token) {
    log::Error("OTA file save failed", {{"error", token.error()}});
    return Failure(500, "Failed to save temporary firmware");
  }
  return http::Response::Json(200, http::Ok(json::Map({{"token", *token}})));
}

http::Response OTAHandler::TriggerUpdate(http::Request& req) const {
  auto body = BindTrigger(req);
  if (!body) return Failure(400, body.error().Message());
  if (service == nullptr) return Failure(500, kNotInitialized);
  if (Status st = service->TriggerUpdate(body->controllerId, body->token); !st) {
    log::Error("OTA Trigger Failed", {{"controller", body->controllerId}, {"error", st.error()}});
    return Failure(500, st.error().Message());
  }
  return http::Response::Json(200, http::OkMessage("OTA update triggered successfully"));
}

http::Response OTAHandler::DownloadFirmware(http::Request& req) const {
  const std::string token = req.Param("token");
  if (token.empty()) return http::Response::Text(400, "Missing token");
  if (service == nullptr) return http::Response::Text(500, kNotInitialized);

  // The lock is held for the look-up only; sending a few megabytes to a slow board must not hold
  // up the uploads and the clean-up.
  auto path = service->GetFilePath(token);
  if (!path) return http::Response::Text(404, "Invalid or expired token");
  auto image = ReadImage(path->string());
  if (auto* failure = std::get_if<ReadFailure>(&image)) {
    if (*failure == ReadFailure::Missing) return http::Response::Text(404, "Firmware file missing");
    return http::Response::Text(500, "Cannot read firmware file");
  }
  auto& file = std::get<ImageFile>(image);

  log::Info("Serving OTA firmware file");
  http::Response res = http::ServeBytes(req, std::move(file.bytes), "application/octet-stream", file.modified);
  res.SetHeader("Content-Description", "File Transfer");
  res.SetHeader("Content-Transfer-Encoding", "binary");
  res.SetHeader("Content-Disposition", "attachment; filename=" + token + ".bin");
  return res;
}

}  // namespace vm::inventory
