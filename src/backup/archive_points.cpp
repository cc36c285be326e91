// Browsing and pruning one archive's points.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

#include "backup/archive_file.h"
#include "backup/archive_time.h"
#include "backup/sensor_archive_service.h"
#include "core/text.h"

namespace vm::backup {
namespace fs = std::filesystem;

namespace {

// Ids deleted per statement: well under SQLite's limit of bound parameters, so a deletion of any
// number of picked points runs (in one transaction all the same).
constexpr size_t kIdsPerDelete = 500;

// An existing archive for the browsing operations; missing: "archive file not found for label".
Result<SQLite::Database> OpenExistingArchive(const fs::path& file, const std::string& label, bool readOnly) {
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return Error("archive file not found for label: " + label);
  auto a = OpenArchive(file.string(), readOnly);
  if (!a) return Error::Wrap("failed to open archive db: ", a.error());
  return a;
}

// A column read as an optional number: NULL is none; a text that is not a number cannot be read.
// Its type is asked once: each call into the statement takes the connection's lock.
bool PointNumber(const SQLite::Column& c, std::optional<double>& out) {
  const int type = c.getType();
  if (type == SQLite::Null) return true;
  if (type == SQLite::INTEGER || type == SQLite::FLOAT) {
    out = c.getDouble();
    return true;
  }
  return false;
}

void PointText(const SQLite::Column& c, std::optional<std::string>& out) {
  if (c.getType() == SQLite::Null) return;
  const char* text = c.getText();  // before its length, as SQLite asks
  out.emplace(text, static_cast<size_t>(c.getBytes()));
}

// A row as a point; false for one that cannot be read, which is skipped.
bool ReadPoint(SQLite::Statement& q, ArchivePoint& p) {
  const SQLite::Column id = q.getColumn(0);
  if (id.getType() != SQLite::INTEGER) return false;
  p.ID = id.getInt64();
  const SQLite::Column time = q.getColumn(1);
  const char* text = time.getText();
  const std::string_view stored(text, static_cast<size_t>(time.getBytes()));
  if (const auto t = ParseSQLiteTime(stored)) {
    AppendRfc3339(p.Timestamp, *t);
  } else {
    p.Timestamp = stored;
  }
  if (!PointNumber(q.getColumn(2), p.SensorVal) || !PointNumber(q.getColumn(3), p.RawVal)) return false;
  PointText(q.getColumn(4), p.RawUnit);
  if (!PointNumber(q.getColumn(5), p.ActuatorMl) || !PointNumber(q.getColumn(6), p.ActuatorDuration) ||
      !PointNumber(q.getColumn(7), p.CapturedFlow)) {
    return false;
  }
  PointText(q.getColumn(8), p.Status);
  PointText(q.getColumn(9), p.ErrorMsg);
  return true;
}

// The column compared with a bound, as text. The column's numeric affinity would turn a bound
// that reads as a number ("2026") into one, and every stored text sorts after every number: a
// deletion "from 2026" would take every point. Such a bound is compared with the column's text
// (which no index serves); any other is compared with the column itself, as text all the same.
std::string TimeColumnFor(const std::string& bound) {
  const std::string_view t = TrimSpace(bound);
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  const bool numeric = !t.empty() && ec == std::errc() && end == t.data() + t.size();
  return numeric ? "CAST(timestamp AS TEXT)" : "timestamp";
}

void RollbackPoints(SQLite::Database& a) {
  try {
    a.exec("ROLLBACK");
  } catch (const SQLite::Exception&) {
    // The transaction is gone with the failure; nothing of it was committed.
  }
}

}  // namespace

Result<ArchiveInspection> SensorArchiveService::GetDeviceArchivePoints(const std::string& label, int limit,
                                                                       const std::string& from, const std::string& to) {
  if (label.empty()) return Error("analyticsLabel is required");
  auto file = ArchivePath(label);
  if (!file) return file.error();
  if (limit < 1 || limit > kMaxArchivePoints) limit = kMaxArchivePoints;

  std::lock_guard lk(guard_.Lock());
  auto a = OpenExistingArchive(*file, label, false);
  if (!a) return a.error();

  ArchiveInspection out;
  out.Metadata = ReadMetadata(*a);
  if (out.Metadata.find("min_val") == out.Metadata.end()) {
    const auto type = out.Metadata.find("device_type");
    UpdateArchiveMetadataStats(*a, type == out.Metadata.end() ? std::string() : type->second);
    out.Metadata = ReadMetadata(*a);
  }

  std::string sql =
      "SELECT id, timestamp, sensor_val, raw_val, raw_unit, actuator_ml, actuator_duration, captured_flow, status, "
      "error_msg FROM raw_traces WHERE 1 = 1";
  if (!from.empty()) sql += " AND " + TimeColumnFor(from) + " >= :from";
  if (!to.empty()) sql += " AND " + TimeColumnFor(to) + " <= :to";
  sql += " ORDER BY timestamp ASC LIMIT :limit";
  try {
    SQLite::Statement q(*a, sql);
    if (!from.empty()) q.bind(":from", from);
    if (!to.empty()) q.bind(":to", to);
    q.bind(":limit", limit);
    // Room for the limit at once: the pages a short answer leaves unused are never touched, and a
    // long one is written once instead of being moved at every doubling.
    out.Points.reserve(static_cast<size_t>(limit));
    while (q.executeStep()) {
      ArchivePoint& p = out.Points.emplace_back();
      if (!ReadPoint(q, p)) out.Points.pop_back();
    }
  } catch (const SQLite::Exception& e) {
    // Also a failure to fetch a further row: a short list would pass for the whole.
    return Error(std::string("failed to query points: ") + e.what());
  }
  return out;
}

Result<std::map<std::string, std::string>> SensorArchiveService::DeleteArchivePoints(const std::string& label,
                                                                                     const std::vector<int64_t>& ids,
                                                                                     const std::string& from,
                                                                                     const std::string& to) {
  if (label.empty()) return Error("analyticsLabel is required");
  auto file = ArchivePath(label);
  if (!file) return file.error();

  std::lock_guard lk(guard_.Lock());
  auto a = OpenExistingArchive(*file, label, false);
  if (!a) return a.error();
  try {
    a->exec("BEGIN");
  } catch (const SQLite::Exception& e) {
    return Error(std::string("failed to begin transaction: ") + e.what());
  }

  for (size_t start = 0; start < ids.size(); start += kIdsPerDelete) {
    const size_t n = std::min(kIdsPerDelete, ids.size() - start);
    std::string sql = "DELETE FROM raw_traces WHERE id IN (";
    for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    try {
      SQLite::Statement q(*a, sql);
      for (size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i + 1), ids[start + i]);
      q.exec();
    } catch (const SQLite::Exception& e) {
      RollbackPoints(*a);
      return Error(std::string("failed to delete points by ID: ") + e.what());
    }
  }

  if (!from.empty() || !to.empty()) {
    std::string sql = "DELETE FROM raw_traces WHERE ";
    std::string failure;
    if (!from.empty() && !to.empty()) {
      sql += TimeColumnFor(from) + " >= :from AND " + TimeColumnFor(to) + " <= :to";
      failure = "failed to delete points by range: ";
    } else if (!from.empty()) {
      sql += TimeColumnFor(from) + " >= :from";
      failure = "failed to delete points from range: ";
    } else {
      sql += TimeColumnFor(to) + " <= :to";
      failure = "failed to delete points to range: ";
    }
    try {
      SQLite::Statement q(*a, sql);
      if (!from.empty()) q.bind(":from", from);
      if (!to.empty()) q.bind(":to", to);
      q.exec();
    } catch (const SQLite::Exception& e) {
      RollbackPoints(*a);
      return Error(failure + e.what());
    }
  }

  try {
    a->exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    RollbackPoints(*a);
    return Error(std::string("failed to commit deletion: ") + e.what());
  }

  UpdateArchiveMetadataStats(*a, ReadMetadataKey(*a, "device_type").value_or(""));
  return ReadMetadata(*a);
}

}  // namespace vm::backup
