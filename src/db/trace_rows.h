#pragma once
// Reading rows of "execution_traces" as the history's readers see them: the ten stored columns
// (db::ExecutionTrace) and the twelve generated ones, with the JSON form of a trace record.
//
//   SQLite::Statement q(c, "SELECT " + TraceRowColumns() + " FROM execution_traces WHERE session_id = ?");
//   while (q.executeStep()) rows.push_back(ReadTraceRow(q));
//
// TraceRowColumns(false) reads NULL in place of data_json, for lists that leave the data out.
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>

#include "core/json.h"
#include "db/trace_store.h"

namespace vm::db {

struct ExecutionTraceRow {
  ExecutionTrace Trace;  // the stored columns
  // The generated columns; a text left empty and a number left unset were NULL.
  std::optional<double> SensorVal;
  std::optional<double> ActuatorML;
  std::optional<double> ActuatorDoses;
  std::optional<double> ActuatorDuration;
  std::string DeviceID;
  std::string DeviceName;
  std::string DeviceType;
  std::string AnalyticsLabel;
  std::string ResourceRole;
  // Held as text: a number in its shortest decimal form ("-0.5", "10"), or the text the data holds
  // there when it is no number.
  std::string CapturedFlow;
  std::optional<double> CapturedStart;
  std::optional<double> CapturedEnd;

  // Keys in field order: "id", "sessionId", "flowId", "timestamp", "eventType", "nodeId",
  // "nodeLabel", "handle", "message", "dataJson" (left out when empty), then "sensorVal",
  // "actuatorMl", "actuatorDoses", "actuatorDuration", "deviceId", "deviceName", "deviceType",
  // "analyticsLabel", "resourceRole", "capturedFlow", "capturedStart", "capturedEnd", each left out
  // when null or empty.
  json::Value ToJson() const;
  // Appends json::Dump(ToJson()) without building the value (long lists written straight into
  // their answer). Throws json::EncodeError for a number JSON cannot carry, as Dump does.
  void WriteJson(std::string& out) const;
};

// The 22 columns in the order ReadTraceRow reads them, data_json as NULL without `withData`.
const std::string& TraceRowColumns(bool withData = true);
// One row of a statement that selected TraceRowColumns() from column `first` on.
ExecutionTraceRow ReadTraceRow(const SQLite::Statement& q, int first = 0);

// A generated REAL column: a number, or a text that reads wholly as one; none for NULL and other
// text (data that put a word where a number belongs).
std::optional<double> ReadGeneratedNumber(const SQLite::Column& c);

}  // namespace vm::db
