#include "inventory/ota_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_decode.h"
#include "core/log.h"
#include "db/record_json.h"
#include "http/byte_ranges.h"
#include "http/multipart.h"
#include "inventory/ota_service.h"

namespace vm::inventory {
namespace {

constexpr const char* kNotInitialized = "OTA Service not initialized";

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
  std::vector<std::string_view> missing;
  if (out.controllerId.empty()) missing.push_back("ControllerID");
  if (out.token.empty()) missing.push_back("Token");
  if (!missing.empty()) return Error(json::RequiredFieldsText(kRecord, missing));
  return out;
}

// An image file opened once, so that its size, its modification time and the bytes read later all
// belong to the same file even if it is removed meanwhile.
class ImageFile {
 public:
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  enum class Failure { Missing, Unreadable };
  static std::variant<std::unique_ptr<ImageFile>, Failure> Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Failure::Missing;
    std::unique_ptr<ImageFile> file(new ImageFile(fd));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Failure::Unreadable;
    file->size_ = static_cast<std::size_t>(st.st_size);
    file->modified_ =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return file;
  }

  std::chrono::system_clock::time_point Modified() const { return modified_; }

  // The bytes, as many as the size taken at the opening; a file cut short meanwhile gives what it
  // holds now. nullopt when reading fails.
  std::optional<std::string> Read() const {
    std::string bytes(size_, '\0');
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::pread(fd_, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      at += static_cast<std::size_t>(n);
    }
    bytes.resize(at);
    return bytes;
  }

 private:
  explicit ImageFile(int fd) : fd_(fd) {}
  int fd_;
  std::size_t size_ = 0;
  std::chrono::system_clock::time_point modified_;
};

// The answer that the conditional headers alone decide (412, 304), which needs only the
// modification time: nullopt when the image has to be read. The range is left out of the probe,
// as it is weighed only after the conditions.
std::optional<http::Response> ConditionalAnswer(const http::Request& req,
                                                std::chrono::system_clock::time_point modified) {
  http::Request probe;
  probe.method = req.method;
  probe.headers = req.headers;
  probe.headers.erase("range");
  probe.headers.erase("if-range");
  http::Response res = http::ServeBytes(probe, std::string(), "application/octet-stream", modified);
  if (res.status == 200) return std::nullopt;
  return res;
}

}  // namespace

http::Response OTAHandler::UploadFirmware(http::Request& req) const {
  // A body that is no multipart form holds no file either.
  auto form = http::ParseMultipartForm(req.Header("Content-Type"), req.body);
  // A file part carries a file name; a text field of the same name is no image.
  const http::MultipartPart* file = form ? form->File("firmware") : nullptr;
  if (file == nullptr) {
    if (!form) log::Debug("OTA upload is no multipart form", {{"error", form.error()}});
    return http::FailReply(400, "No firmware file provided");
  }
  // Counted on the bytes that arrived, not on any size the client declared.
  if (file->data.size() > kMaxFirmwareBytes) return http::FailReply(400, "Firmware file too large (max 4MB)");
  if (service == nullptr) return http::FailReply(500, kNotInitialized);

  auto token = service->SaveTempFirmware(file->data);
  if (!token) {
    log::Error("OTA file save failed", {{"error", token.error()}});
    return http::FailReply(500, "Failed to save temporary firmware");
  }
  return http::Response::Json(200, http::Ok(json::Map({{"token", *token}})));
}

http::Response OTAHandler::TriggerUpdate(http::Request& req) const {
  auto body = BindTrigger(req);
  if (!body) return http::FailReply(400, body.error().Message());
  if (service == nullptr) return http::FailReply(500, kNotInitialized);
  if (Status st = service->TriggerUpdate(body->controllerId, body->token); !st) {
    log::Error("OTA Trigger Failed", {{"controller", body->controllerId}, {"error", st.error()}});
    return http::FailReply(500, st.error().Message());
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
  auto opened = ImageFile::Open(path->string());
  if (auto* failure = std::get_if<ImageFile::Failure>(&opened)) {
    if (*failure == ImageFile::Failure::Missing) return http::Response::Text(404, "Firmware file missing");
    return http::Response::Text(500, "Cannot read firmware file");
  }
  const ImageFile& file = *std::get<std::unique_ptr<ImageFile>>(opened);

  log::Info("Serving OTA firmware file");
  // A board that already has this image, or asks on a condition that fails, gets its answer
  // without the megabytes being read.
  std::optional<http::Response> decided = ConditionalAnswer(req, file.Modified());
  http::Response res;
  if (decided) {
    res = std::move(*decided);
  } else {
    auto bytes = file.Read();
    if (!bytes) return http::Response::Text(500, "Cannot read firmware file");
    res = http::ServeBytes(req, std::move(*bytes), "application/octet-stream", file.Modified());
  }
  res.SetHeader("Content-Description", "File Transfer");
  res.SetHeader("Content-Transfer-Encoding", "binary");
  res.SetHeader("Content-Disposition", "attachment; filename=" + token + ".bin");
  return res;
}

}  // namespace vm::inventory
