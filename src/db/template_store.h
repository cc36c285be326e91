#pragma once
// The rows of "templates": the grower's program templates, each a named day plan of time windows
// with their triggers. The windows are kept as one JSON document in the `configuration` column
// (`TemplateData`); a template read from the table carries them in `TimeSlots` only after the
// template service has unpacked that document.
//
//   auto t = FindLiveTemplate(db, id);
//   if (!t && IsRecordNotFound(t.error())) ...   // no live template with the id
//
// Templates are soft-deleted: a row whose deleted_at is set is found only by the reads that say so.
//
// The JSON decoders below read outside input the lenient way: a member of the wrong kind is
// skipped and the rest is kept, and the first such mismatch is reported, worded as the decoder
// words it ("json: cannot unmarshal string into field TemplateSlot.checkInterval of type int").
// Callers that must refuse bad input look at the status; callers that take what they can ignore it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/column_table.h"
#include "db/record_helpers.h"
#include "db/template_trigger.h"
#include "db/time_text.h"

namespace vm::db {

class Database;
template <class R>
class FieldTable;

namespace tables {
inline constexpr std::string_view kTemplates = "templates";
inline constexpr std::string_view kProgramRunHistories = "program_run_histories";
}  // namespace tables

// The column default of min_cycle_interval: an insert with 0 stores this.
inline constexpr int64_t kDefaultMinCycleInterval = 60;

// Holds when the trigger's execution count of the day compares with TargetCount as Operator says.
struct FallbackCondition {
  std::string TriggerID;
  std::string Operator;
  int64_t TargetCount = 0;
};

// One time window of the day.
struct TemplateSlot {
  std::string ID;  // unique within the template
  std::string Name;
  std::string Description;
  std::string StartTime;      // "HH:MM"
  std::string EndTime;        // "HH:MM"; the window is open from start (inclusive) to end (exclusive)
  int64_t CheckInterval = 0;  // minutes between two trigger checks
  std::string DataSource;     // "live": read the sensors at each check; else their last readings
  int64_t SortOrder = 0;
  std::string FallbackStrategy;
  std::vector<std::string> FallbackFlowIDs;
  std::optional<std::string> FallbackTriggerID;  // a trigger of this window
  std::string FallbackMode;
  std::string FallbackLogicalOperator;
  std::vector<FallbackCondition> FallbackConditions;
  std::vector<TemplateTrigger> Triggers;
};

struct TemplateSettings {
  int64_t MinCycleInterval = 0;
  std::string Mode;  // carried for the editor
};

// The document of the configuration column.
struct TemplateData {
  TemplateSettings Settings;
  std::vector<TemplateSlot> TimeSlots;
};

struct Template {
  std::string ID;
  std::string Name;
  std::string Description;
  int64_t MinCycleInterval = 0;  // seconds
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;
  std::optional<Time> DeletedAt;
  std::string Configuration;  // JSON text of a TemplateData; may be empty

  // Not stored: filled when the template is read.
  std::vector<TemplateSlot> TimeSlots;
  int64_t ExecutionCount = 0;
  int64_t TotalRuntimeSeconds = 0;
  std::optional<Time> FirstExecutedAt;
  std::optional<Time> LastExecutedAt;

  static constexpr std::string_view TableName() { return tables::kTemplates; }
  // The stored row: its columns, its reading and binding, and the first eight keys of the JSON form.
  static const FieldTable<Template>& Table();

  // The JSON form, keys in field order: "id", "name", "description", "minCycleInterval",
  // "createdAt", "updatedAt", "deletedAt" (null while live), "configuration" (the document as a
  // JSON value; null when empty or not JSON), "timeSlots" (null when none), "executionCount",
  // "totalRuntimeSeconds", then "firstExecutedAt" and "lastExecutedAt" when known.
  json::Value ToJson() const;
};

json::Value ToJson(const TemplateSlot& slot);
json::Value ToJson(const TemplateData& data);

// Decodes a list of windows into `out` (null gives an empty list). A value that is not a list
// leaves `out` as it was and is reported; see the note on decoding above.
Status DecodeSlots(const json::Value& v, std::vector<TemplateSlot>& out);
// Decodes a configuration document into `out`, which keeps what the document does not set.
Status DecodeTemplateData(const json::Value& v, TemplateData& out);
// The template a client sends: "id", "name", "description", "minCycleInterval", "timeSlots",
// "configuration" (any JSON value, kept as its JSON text). Other keys are ignored. Fails with the
// first mismatch, and for a body that is not an object.
Result<Template> DecodeTemplate(const json::Value& body);

// A template in its own JSON form (Template::ToJson), times and statistics included: the plan's
// definition snapshot. Fails like DecodeTemplate, and for a time that does not read.
Result<Template> DecodeTemplateRecord(const json::Value& v);

// Run statistics of one template, from "program_run_histories".
struct TemplateRunStats {
  int64_t ExecutionCount = 0;
  int64_t TotalRuntimeSeconds = 0;
  std::string FirstExecutedAt;  // the stored text of the earliest run start
  std::string LastExecutedAt;   // the stored text of the latest run start
};

// The statistics per template id in one grouped query; only `templateId` when one is given. The
// run start of a row is its started_at unless that is NULL, empty or of the year 1, else its
// created_at; rows without a template id are left out.
Result<std::map<std::string, TemplateRunStats>> ReadTemplateRunStats(Database& db,
                                                                     std::optional<std::string> templateId = {});

// The live template with this id; "record not found" when no live row has it.
Result<Template> FindLiveTemplate(Database& db, const std::string& id);
// The template with this id, deleted or not.
Result<Template> FindAnyTemplate(Database& db, const std::string& id);
// Every live template, or with `deleted` only the soft-deleted ones, in storage order.
Result<std::vector<Template>> ListTemplates(Database& db, bool deleted);
// Live templates whose name is `name` or whose id is `id`.
Result<int64_t> CountLiveTemplatesByNameOrId(Database& db, const std::string& name, const std::string& id);
// Live templates named exactly `name`.
Result<int64_t> CountLiveTemplatesByName(Database& db, const std::string& name);

// Inserts the record as it stands; a MinCycleInterval of 0 is stored, and set on `t`, as the
// column default. Fails when a row with the id exists, live or deleted.
Status InsertTemplate(Database& db, Template& t);
// Writes every stored column of the record to the row with its id, deleted or not.
Status SaveTemplate(Database& db, const Template& t);
// Sets deleted_at on the live row with this id; no such row is no error.
Status SoftDeleteTemplate(Database& db, const std::string& id, Time at);
// Removes the row with this id for good, deleted or not; an unknown id is no error.
Status HardDeleteTemplate(Database& db, const std::string& id);

// The column a change key names: the column name ("min_cycle_interval"), the record's field name
// ("MinCycleInterval") or its JSON key ("minCycleInterval"); nullopt for any other key.
std::optional<std::string> TemplateColumnForKey(std::string_view key);
// Writes `changes` (key to value) to the live template with this id in one statement. Every key is
// resolved by TemplateColumnForKey first; one that names no column fails with "no such column:
// <key>" and nothing is written. No live row is no error.
Status UpdateTemplateColumns(Database& db, const std::string& id,
                             const std::vector<std::pair<std::string, json::Value>>& changes);

}  // namespace vm::db
