// The grow diary's endpoints under /diary/objects: objects with their log figures, and each
// object's dated logs.
#include <chrono>
#include <optional>
#include <string>

#include "db/diary_store.h"
#include "db/record_helpers.h"
#include "nutrient/api_replies.h"
#include "nutrient/diary.h"
#include "nutrient/nutrient_api.h"

namespace vm::nutrient {

namespace {

constexpr const char* kObjectNotFound = "Object not found";
constexpr const char* kLogNotFound = "Log not found";

// The day bound of ?from or ?to; a text that is not a year-month-day date is ignored.
std::optional<db::Time> DayQuery(const http::Request& req, std::string_view key) {
  const std::optional<std::string> text = req.Query(key);
  if (!text) return std::nullopt;
  return UtcDayStart(*text);
}

}  // namespace

http::Response GetDiaryObjects(const NutrientContext& ctx, http::Request& req) {
  // Only exactly "true" lists the archived ones too.
  const bool all = req.Query("archived") == std::optional<std::string>("true");
  auto entries = db::ListDiaryObjectEntries(ctx.db, all);
  if (!entries) return http::FailReply(500, entries.error().Message());
  return DataAnswer(JsonList(*entries));
}

http::Response CreateDiaryObject(const NutrientContext& ctx, http::Request& req) {
  db::DiaryObject object;
  if (auto bad = DecodeBodyInto(req, object)) return *bad;
  // An id left by the decoding is kept and a new one made only when it is empty; CreateDiaryLog,
  // in contrast, always sets its own.
  if (object.ID.empty()) object.ID = db::NewRecordId();
  if (Status st = db::InsertRow(ctx.db, object, ctx.now()); !st) return http::FailReply(500, st.error().Message());
  return DataAnswer(object.ToJson(), 201);
}

http::Response UpdateDiaryObject(const NutrientContext& ctx, http::Request& req) {
  const std::string id = req.Param("id");
  auto object = db::FindRow<db::DiaryObject>(ctx.db, id);
  if (!object) return NotFoundOrFailed(object.error(), kObjectNotFound);
  // Decoding onto the stored row keeps the stored value of whatever the decoder does not set. On
  // failure only this copy is affected, since nothing has been saved.
  if (auto bad = DecodeBodyInto(req, *object)) return *bad;
  // The decoding may have changed the id; the one in the path decides which row is saved.
  object->ID = id;
  if (Status st = db::SaveRow(ctx.db, *object, ctx.now()); !st) return NotFoundOrFailed(st.error(), kObjectNotFound);
  return DataAnswer(object->ToJson());
}

// Reads no body and no wanted state, so a second call undoes the first.
http::Response ArchiveDiaryObject(const NutrientContext& ctx, http::Request& req) {
  auto object = db::FindRow<db::DiaryObject>(ctx.db, req.Param("id"));
  if (!object) return NotFoundOrFailed(object.error(), kObjectNotFound);
  // One route archives and restores.
  object->IsArchived = !object->IsArchived;
  if (Status st = db::SaveRow(ctx.db, *object, ctx.now()); !st) return NotFoundOrFailed(st.error(), kObjectNotFound);
  return DataAnswer(object->ToJson());
}

// No lookup comes first, so this handler has no 404: any failure the deletion reports becomes a
// 500.
http::Response DeleteDiaryObject(const NutrientContext& ctx, http::Request& req) {
  // The logs go with the object, in one transaction: a failure leaves both in place.
  if (Status st = db::DeleteDiaryObjectAndLogs(ctx.db, req.Param("id")); !st)
    return http::FailReply(500, st.error().Message());
  return http::MessageReply("Object deleted");
}

http::Response GetDiaryLogs(const NutrientContext& ctx, http::Request& req) {
  const std::string id = req.Param("id");
  // Looked up only for the 404: an unknown object must not look like one without logs.
  if (auto object = db::FindRow<db::DiaryObject>(ctx.db, id); !object)
    return NotFoundOrFailed(object.error(), kObjectNotFound);
  const std::optional<db::Time> from = DayQuery(req, "from");
  std::optional<db::Time> to = DayQuery(req, "to");
  // The whole day of ?to: up to and including the next day's 00:00 UTC.
  if (to) *to += std::chrono::days(1);
  // With both ?from and ?to at 2025-03-01 the bounds are 2025-03-01 00:00 and 2025-03-02 00:00
  // UTC, so one date given twice covers that day.
  auto logs = db::ListDiaryLogs(ctx.db, id, from, to);
  if (!logs) return http::FailReply(500, logs.error().Message());
  return DataAnswer(JsonList(*logs));
}

http::Response GetDiaryLog(const NutrientContext& ctx, http::Request& req) {
  // The object is not looked up on its own, so a lookup that finds nothing answers with the log's
  // text, even when the object id is the wrong one.
  auto log = db::FindDiaryLog(ctx.db, req.Param("id"), req.Param("logId"));
  if (!log) return NotFoundOrFailed(log.error(), kLogNotFound);
  return DataAnswer(log->ToJson());
}

http::Response CreateDiaryLog(const NutrientContext& ctx, http::Request& req) {
  const std::string objectId = req.Param("id");
  if (auto object = db::FindRow<db::DiaryObject>(ctx.db, objectId); !object)
    return NotFoundOrFailed(object.error(), kObjectNotFound);
  db::DiaryLog log;
  if (auto bad = DecodeBodyInto(req, log)) return *bad;
  // One clock reading serves both the recording time and the insert.
  const db::Time now = ctx.now();
  // The ids and the time are set after the decoding, so nothing in the body can choose them.
  log.ID = db::NewRecordId();
  log.ObjectID = objectId;
  log.RecordedAt = now;
  // Needs RecordedAt to be set already: an empty title becomes, say, "05.03.2025 14:07".
  if (log.Title.empty()) log.Title = DiaryTitle(log.RecordedAt);
  // Reads the decoded blocks, so it must run after the decoding and before the insert.
  FillLastStatusInfo(log);
  if (Status st = db::InsertRow(ctx.db, log, now); !st) return http::FailReply(500, st.error().Message());
  return DataAnswer(log.ToJson(), 201);
}

http::Response UpdateDiaryLog(const NutrientContext& ctx, http::Request& req) {
  const std::string objectId = req.Param("id");
  const std::string logId = req.Param("logId");
  auto log = db::FindDiaryLog(ctx.db, objectId, logId);
  if (!log) return NotFoundOrFailed(log.error(), kLogNotFound);
  if (auto bad = DecodeBodyInto(req, *log)) return *bad;
  // A log never moves to another object.
  log->ID = logId;
  log->ObjectID = objectId;
  // A title left empty is rebuilt from the log's recording time, not from the time of the update.
  if (log->Title.empty()) log->Title = DiaryTitle(log->RecordedAt);
  // Run again because the blocks may have changed; a field that no block sets keeps the value it
  // had.
  FillLastStatusInfo(*log);
  if (Status st = db::SaveRow(ctx.db, *log, ctx.now()); !st) return NotFoundOrFailed(st.error(), kLogNotFound);
  return DataAnswer(log->ToJson());
}

http::Response DeleteDiaryLog(const NutrientContext& ctx, http::Request& req) {
  // As in DeleteDiaryObject, no lookup comes first and a reported failure answers 500.
  if (Status st = db::DeleteDiaryLog(ctx.db, req.Param("id"), req.Param("logId")); !st)
    return http::FailReply(500, st.error().Message());
  return http::MessageReply("Log deleted");
}

}  // namespace vm::nutrient
