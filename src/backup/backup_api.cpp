/*
 * Answers the HTTP requests for whole backups (export, inspect, restore, demo) and for the
 * per-sensor archives (list, download, browse, prune, delete). Handlers that take input check it
 * first and answer 400 before the service is called; a failure of the service itself mostly
 * becomes 500. Backups go through `backups_`, archive work through Archives(), and labels are
 * checked against the root in `options_`. Large answers are put into the response as finished text
 * instead of passing through a second JSON tree.
 */
#include "backup/backup_api.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <ctime>

#include "core/json.h"
#include "db/sensor_average.h"
#include "http/file_answer.h"
#include "http/multipart.h"

namespace vm::backup {
namespace {

// {"data": <what write appends>, "success": true}, as http::Ok writes it, built in one buffer.
template <typename Write>
http::Response ArchiveDataReply(Write&& write) {
  // `write` has to append exactly one complete JSON value, since the text around it is fixed and
  // nothing parses the result again.
  std::string body = "{\"data\":";
  try {
    write(body);
  } catch (const json::EncodeError& e) {
    // The half-written body is dropped here, so the client gets a whole error answer and not
    // cut-off JSON.
    return http::FailReply(500, e.what());
  }
  body += ",\"success\":true}";
  // Made for its status and headers; the placeholder body is replaced on the next line.
  http::Response r = http::Response::Json(200, json::Value());
  r.body = std::move(body);
  return r;
}

http::Response MetadataReply(const std::map<std::string, std::string>& metadata) {
  json::Value data = json::Value::object();
  // The map holds texts, so counts and averages go out as JSON strings too.
  for (const auto& [key, value] : metadata) data[key] = value;
  return http::Response::Json(200, http::Ok(std::move(data)));
}

// The archive key of a browsing request; an error answer when it is empty or refused.
std::optional<http::Response> RefuseLabel(const std::filesystem::path& root, const std::string& label) {
  if (label.empty()) return http::FailReply(400, "device label is required");
  // Only whether the label yields a path matters here; the path is dropped and the service derives
  // its own.
  if (auto file = db::SensorArchiveFile(root, label); !file) return http::FailReply(400, file.error().Message());
  return std::nullopt;
}

// The two selections add up: a point goes when its id is listed or its time lies within the
// bounds. An empty bound leaves that side open, and with both empty no range is deleted.
struct DeletePayload {
  std::vector<int64_t> ids;
  std::string from, to;
};

// Reads {"ids": [integers], "from": text, "to": text}, every member optional (null as absent).
std::optional<DeletePayload> BindDeletePayload(const http::Request& req, std::string* error) {
  auto body = http::BindJson(req, error);
  if (!body) return std::nullopt;
  DeletePayload p;
  // A body of JSON null is an empty request: no point is deleted, yet the archive's statistics are
  // still recomputed and returned.
  if (body->is_null()) return p;
  if (!body->is_object()) {
    *error = "the body must be a JSON object";
    return std::nullopt;
  }
  if (const json::Value* ids = json::Member(*body, "ids"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) {
      *error = "ids must be a list of integers";
      return std::nullopt;
    }
    for (const json::Value& id : *ids) {
      // NaN stands for anything that is not a number, so the finite check below refuses both
      // cases.
      const double v = id.is_number() ? id.get<double>() : std::nan("");
      // 7 and 7.0 pass, 7.5 does not. The bound of 9.0e18 lies below the int64 maximum of about
      // 9.22e18, which keeps the cast below defined.
      if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > 9.0e18) {
        *error = "ids must be a list of integers";
        return std::nullopt;
      }
      p.ids.push_back(static_cast<int64_t>(v));
    }
  }
  // Both bounds get the same checks. Their text is not parsed as a time here; it goes on to the
  // archive query as given.
  for (auto [key, into] : {std::pair{"from", &p.from}, std::pair{"to", &p.to}}) {
    const json::Value* v = json::Member(*body, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      *error = std::string(key) + " must be a text";
      return std::nullopt;
    }
    *into = v->get<std::string>();
  }
  return p;
}

// The export request: both members optional, null as absent.
std::optional<std::pair<std::optional<std::vector<std::string>>, std::string>> BindExportRequest(
    const http::Request& req) {
  // Filled by BindJson but not passed on: the caller answers every refusal with one fixed text.
  std::string error;
  auto body = http::BindJson(req, &error);
  if (!body || !(body->is_object() || body->is_null())) return std::nullopt;
  std::optional<std::vector<std::string>> entities;
  std::string comment;
  if (const json::Value* v = json::Member(*body, "entities"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    // Set before the loop so that an empty list stays distinct from an absent one: [] gives an
    // empty vector, a missing or null member gives nullopt.
    entities.emplace();
    for (const json::Value& key : *v) {
      if (!key.is_string()) return std::nullopt;
      entities->push_back(key.get<std::string>());
    }
  }
  if (const json::Value* v = json::Member(*body, "comment"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    comment = v->get<std::string>();
  }
  return std::pair{std::move(entities), std::move(comment)};
}

// The download's name carries the local time, while the file's "timestamp" is UTC.
std::string BackupFileName() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The variant that fills the caller's own struct; std::localtime would share one buffer between
  // requests running at once.
  localtime_r(&now, &tm);
  char buf[32];
  // 14:05:09 on 1 May 2025 gives "20250501_140509", 15 characters, well within the buffer.
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return "hydro_backup_v5_5_" + std::string(buf) + ".json";
}

// The backup file of an upload's form field "file", or the answer refusing the upload.
std::variant<BackupPayload, http::Response> ReadUpload(const http::Request& req) {
  auto form = http::ParseMultipartForm(req.Header("Content-Type"), req.body);
  // A body that is no valid form and a form without the field both end as a null pointer, and so
  // in the same answer.
  const http::MultipartPart* file = form ? form->File("file") : nullptr;
  if (file == nullptr) return http::ErrorReply(400, "Backup file is required");
  auto payload = ReadBackupFile(file->data);
  if (!payload) return http::ErrorReply(400, "Invalid backup file format");
  return std::move(*payload);
}

// A restore refused while outputs are on is the grower's to retry once they are off (409), not a
// fault of the server's.
int RestoreFailureStatus(const Error& e) { return e.HasPrefix(kOutputsOwedRefusal) ? 409 : 500; }

}  // namespace

BackupHandler::BackupHandler(db::Database& db, ArchiveOptions options, const crypto::SecretBox* secrets)
    : db_(db), backups_(db, secrets), options_(std::move(options)) {}

http::Response BackupHandler::ExportBackup(http::Request& req) {
  auto request = BindExportRequest(req);
  if (!request) return http::ErrorReply(400, "Invalid request body");
  auto file = backups_.Export(request->first, request->second);
  if (!file) return http::ErrorReply(500, "Export failed: " + file.error().Message());
  // Encoded before any response exists, so a failure can still be answered with 500.
  auto body = json::TryDump(std::move(*file).ToJson());
  if (!body) return http::ErrorReply(500, "JSON encoding failed: " + body.error().Message());
  http::Response r = http::Response::Json(200, json::Value());
  // The backup document itself is the body, without the data/success wrapper of the other answers,
  // so the saved file can be uploaded again as it is.
  r.body = std::move(*body);
  r.SetHeader("Content-Type", "application/json; charset=utf-8");
  r.SetHeader("Content-Disposition", "attachment; filename=" + BackupFileName());
  return r;
}

http::Response BackupHandler::InspectBackup(http::Request& req) {
  auto upload = ReadUpload(req);
  // Has to come before std::get below, which throws when the variant holds the refusal.
  if (auto* refused = std::get_if<http::Response>(&upload)) return std::move(*refused);
  auto result = BackupService::Inspect(std::get<BackupPayload>(upload));
  // 400 and not 500, as what fails here is the uploaded file's content.
  if (!result) return http::ErrorReply(400, result.error().Message());
  return http::Response::Json(200, http::Ok(std::move(*result)));
}

http::Response BackupHandler::RestoreBackup(http::Request& req) {
  auto upload = ReadUpload(req);
  if (auto* refused = std::get_if<http::Response>(&upload)) return std::move(*refused);
  // The payload is moved into the restore and must not be used after this call.
  if (Status st = backups_.Restore(std::move(std::get<BackupPayload>(upload))); !st)
    return http::ErrorReply(RestoreFailureStatus(st.error()), "Restore failed: " + st.error().Message());
  return http::MessageReply("Restore completed successfully");
}

http::Response BackupHandler::LoadDemo(http::Request&) {
  // Shares the restore's status rule: 409 while outputs are on, 500 otherwise.
  if (Status st = backups_.LoadDemoEnvironment(); !st)
    return http::ErrorReply(RestoreFailureStatus(st.error()), "Demo load failed: " + st.error().Message());
  return http::MessageReply("Demo environment loaded");
}

http::Response BackupHandler::ListDevices(http::Request&) {
  const std::vector<SensorInfo> list = Archives().ListDevices();
  return ArchiveDataReply([&](std::string& out) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      // The comma goes before each element but the first, so an empty list comes out as "[]".
      if (i > 0) out += ',';
      list[i].WriteJson(out);
    }
    out += ']';
  });
}

http::Response BackupHandler::ExportDevice(http::Request& req) {
  std::string error;
  const auto body = http::BindJson(req, &error);
  // Points into `body`, which therefore has to live until the file name is built at the end.
  const std::string* label = body ? json::StringMember(*body, "analyticsLabel") : nullptr;
  if (label == nullptr || label->empty()) return http::ErrorReply(400, "analyticsLabel is required");
  // Checked ahead of the export so that a refused label is answered with 400; from ExportDevice it
  // would come back as 500.
  if (auto file = db::SensorArchiveFile(options_.root, *label); !file)
    return http::ErrorReply(400, file.error().Message());

  // Filled by ExportDevice and read only once that has succeeded.
  ArchiveDownload download;
  auto exported = Archives().ExportDevice(*label, &download);
  if (!exported) return http::ErrorReply(500, exported.error().Message());
  http::Response r = http::FileAnswer(download.file, "application/octet-stream", download.modified, true);
  r.SetHeader("Content-Disposition", "attachment; filename=" + *label + "_archive.db");
  return r;
}

http::Response BackupHandler::GetDevicePoints(http::Request& req) {
  const std::string label = req.Param("label");
  if (auto refused = RefuseLabel(options_.root, label)) return std::move(*refused);
  // The limit is fixed at the maximum, not taken from the query. A missing bound arrives as an
  // empty text, which leaves that side open.
  auto points =
      Archives().GetDeviceArchivePoints(label, kMaxArchivePoints, req.QueryOr("from", ""), req.QueryOr("to", ""));
  // An archive that does not exist also ends here, as the label check does not look for the file.
  if (!points) return http::FailReply(500, points.error().Message());
  return ArchiveDataReply([&](std::string& out) { points->WriteJson(out); });
}

http::Response BackupHandler::DeleteDevicePoints(http::Request& req) {
  const std::string label = req.Param("label");
  if (auto refused = RefuseLabel(options_.root, label)) return std::move(*refused);
  std::string error;
  const auto payload = BindDeletePayload(req, &error);
  if (!payload) return http::FailReply(400, "Invalid request body: " + error);
  // Returns the metadata as it stands after the deletion, so the client sees the new counts and
  // averages without asking again.
  auto metadata = Archives().DeleteArchivePoints(label, payload->ids, payload->from, payload->to);
  if (!metadata) return http::FailReply(500, metadata.error().Message());
  return MetadataReply(*metadata);
}

http::Response BackupHandler::DeleteDeviceArchive(http::Request& req) {
  const std::string label = req.Param("label");
  if (auto refused = RefuseLabel(options_.root, label)) return std::move(*refused);
  // The label was accepted above, so what fails here is answered as the server's failure.
  if (Status st = Archives().DeleteDeviceArchive(label); !st) return http::FailReply(500, st.error().Message());
  return http::MessageReply("Archive deleted successfully");
}

}  // namespace vm::backup
