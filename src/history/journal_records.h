#pragma once
// The records of the journal: one window's details, the journal of a day and its summary, and the
// two stored rows (the frozen window and its sensor and actuator facts).
//
// Every record writes its JSON keys in field order. A list that holds nothing is written as null,
// except where a field says otherwise (the triggers of a snapshot's journal entry, the windows of a
// day that is still being migrated). The decoders read what the encoders write, back into the same
// record, and fail on a member of the wrong kind.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/journal_rows.h"
#include "db/time_text.h"

namespace vm::history {

// One point of a sparkline; `Time` in the form its producer writes ("HH:MM:SS" for the journal).
struct SparklinePoint {
  double Val = 0;
  std::string Time;
  bool operator==(const SparklinePoint&) const = default;
};

// One trigger firing of a window.
struct TriggerInfo {
  std::string TriggerID;
  std::string TriggerName;
  std::string Behavior;  // "break" or "continue"
  std::vector<std::string> FlowIDs;
  std::vector<std::string> FlowNames;
  int64_t FlowCount = 0;  // the number of flow ids
  std::string FiredAt;    // "HH:MM:SS" of the row's stored time
};

// How one flow run moved a controlled sensor.
struct SensorOperation {
  std::string FlowID, FlowName;
  double StartVal = 0, EndVal = 0, PeakVal = 0;
  std::string PeakTime, Unit;
  bool Reached = false;
  std::string ExitMessage, TriggerTime, WitnessInfo;  // left out when empty
  std::vector<SparklinePoint> SparklinePoints;
};

// A sensor the window's flows steered towards a target.
struct ControlledParam {
  std::string DeviceName, AnalyticsLabel, Role, Unit;
  double StartVal = 0, EndVal = 0, PeakVal = 0;
  std::string PeakTime;
  double Target = 0, Tolerance = 0;
  bool Reached = false;
  std::string ExitMessage, TriggerTime, WitnessInfo, StopReason;  // left out when empty
  std::vector<SensorOperation> Operations;                        // left out when empty
  std::vector<double> Sparkline;                                  // every reading; dropped (null) in a stored snapshot
  std::vector<SparklinePoint> SparklinePoints;
};

// Another sensor the window's flows read.
struct TelemetryParam {
  std::string DeviceName, AnalyticsLabel, Role, Unit;
  double StartVal = 0, EndVal = 0, PeakVal = 0;
  std::string PeakTime;
  std::vector<double> Sparkline;
  std::vector<SparklinePoint> SparklinePoints;
};

// What one actuator used in the window.
struct ResourceUsage {
  std::string DeviceName, AnalyticsLabel, Role, Action;
  double TotalML = 0, TotalDoses = 0, TotalDuration = 0;
  bool Approximate = false;  // left out when false
};

struct WindowDetailsResponse {
  std::string WindowID, WindowName, ProgramID, ProgramName, WindowStart, WindowEnd, Status;
  std::vector<TriggerInfo> Triggers;
  std::vector<ControlledParam> Controlled;
  std::vector<TelemetryParam> Telemetry;
  std::vector<ResourceUsage> Resources;

  // No trigger and nothing controlled, read or used: what a window whose traces are gone rebuilds to.
  bool Empty() const { return Triggers.empty() && Controlled.empty() && Telemetry.empty() && Resources.empty(); }
};

// One window of a day's journal.
struct WindowEntry {
  std::string WindowID, WindowName, ProgramID, ProgramName, WindowStart, WindowEnd, Status;
  // An empty list for a snapshot without triggers; nullopt (null) for a derived window without any.
  std::optional<std::vector<TriggerInfo>> TriggersFired;
};

struct JournalDayResponse {
  std::string Date;
  std::optional<std::vector<WindowEntry>> Windows;  // nullopt: null
  std::string Status;                               // left out when empty
};

struct SummaryResource {
  std::string DeviceName, AnalyticsLabel, Role;
  double TotalML = 0, TotalDoses = 0, TotalDuration = 0;
  bool Approximate = false;  // left out when false
};

struct SummarySensor {
  std::string DeviceName, AnalyticsLabel, Role, Unit;
  double MinVal = 0, MaxVal = 0;
  int64_t ReadingCount = 0;
  std::vector<SparklinePoint> SparklinePoints;
};

struct DaySummaryResponse {
  std::string Date, DayStart, DayEnd;
  int64_t WindowCount = 0, CompletedCount = 0, TriggerContinue = 0, TriggerBreak = 0;
  std::vector<SummaryResource> Resources;  // null when empty
  std::vector<SummarySensor> Sensors;      // null when empty
};

// Table "journal_windows": one frozen window per day and plan; table "insight_sessions": the sensor
// and actuator facts of one snapshot. Their field tables are the database's, which the backup shares.
using JournalWindow = db::JournalWindowRow;
using InsightSession = db::InsightSessionRow;

json::Value ToJson(const SparklinePoint& p);
json::Value ToJson(const TriggerInfo& t);
json::Value ToJson(const WindowDetailsResponse& d);
json::Value ToJson(const JournalDayResponse& d);
json::Value ToJson(const DaySummaryResponse& s);
json::Value ToJson(const JournalWindow& w);

// The details as ToJson writes them; an error when `v` is not such an object.
Result<WindowDetailsResponse> WindowDetailsFromJson(const json::Value& v);
// The same from the stored text; an error when it does not parse.
Result<WindowDetailsResponse> ParseWindowDetails(const std::string& text);

}  // namespace vm::history
