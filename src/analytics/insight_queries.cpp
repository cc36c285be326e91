// The saved queries and the catalogue of askable labels.
#include <SQLiteCpp/Statement.h>

#include <cstdio>
#include <map>
#include <optional>

#include "analytics/insight_service.h"
#include "db/database.h"
#include "db/record_helpers.h"
#include "db/resource_definition_store.h"
#include "db/sql_values.h"

namespace vm::analytics {
namespace {

// The stored text has the same form as the "query" member of the API body. A failed dump is
// returned to the caller before anything is written.
Result<std::string> EncodeQuery(const InsightRequest& query) {
  auto text = json::TryDump(ToJson(query));
  if (!text) return Error::Wrap("failed to marshal query: ", text.error());
  return text;
}

// One label of the traces with the units its rows carry.
struct DiscoveryResult {
  std::string AnalyticsLabel;
  // A unit is null when no row of the label carries it.
  std::optional<std::string> ResourceRole, SensorUnit, DoseUnit, WitnessUnit, ParamUnit;
  // Both are flags: 1 when at least one row of the label has the value, else 0.
  int64_t HasDuration = 0, HasStartVal = 0;
};

std::optional<std::string> OptionalText(const SQLite::Column& c) {
  return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
}

// An empty unit counts as absent, so no metric is offered with a label such as "Start ()".
bool Usable(const std::optional<std::string>& unit) { return unit && !unit->empty(); }

}  // namespace

// Each call makes a new record id, so saving under the same name again asks for another record and
// does not replace the first.
Status AnalyticsInsightService::SaveQuery(const std::string& name, const InsightRequest& query) const {
  auto text = EncodeQuery(query);
  if (!text) return text.error();
  return db::InsertSavedQuery(db_, db::SavedQuery{db::NewRecordId(), name, *text, db::Now()});
}

Status AnalyticsInsightService::UpdateQuery(const std::string& id, const std::string& name,
                                            const InsightRequest& query) const {
  auto text = EncodeQuery(query);
  if (!text) return text.error();
  auto changed = db::UpdateSavedQuery(db_, id, name, *text);
  if (!changed) return changed.error();
  // The update ran but changed no record. InsightHandler::UpdateQuery compares this exact text to
  // answer 404, so the two must change together.
  if (!*changed) return Error("query not found");
  return Status::Ok();
}

Result<std::vector<db::SavedQuery>> AnalyticsInsightService::ListSavedQueries() const {
  return db::ListSavedQueries(db_);
}

Status AnalyticsInsightService::DeleteQuery(const std::string& id) const { return db::DeleteSavedQuery(db_, id); }

// One grouped read collects the units and flags of each label, then each label gets the metrics
// that these allow. A failed read ends the call; a label with no usable unit and no duration is
// still listed, with no metrics.
Result<std::vector<AnalyticsMetadata>> AnalyticsInsightService::GetAnalyticsMetadata() const {
  auto rows = db_.Try([&](SQLite::Database& c) {
    // MAX skips nulls, so one row with a unit is enough; among differing text units the greatest
    // in byte order wins, "uS" over "mS". Grouping is by label alone, so a label appears once,
    // with the role taken from one of its rows.
    SQLite::Statement q(
        c,
        "SELECT analytics_label, resource_role,"
        " MAX(json_extract(data_json, '$.outputs.reading_standard.unit')) AS sensor_unit,"
        " MAX(json_extract(data_json, '$.outputs.targetUnit')) AS dose_unit,"
        " MAX(json_extract(data_json, '$.inputs.sensor_capture.unit')) AS witness_unit,"
        " MAX(json_extract(data_json, '$.inputs.params.unit')) AS param_unit,"
        " MAX(CASE WHEN json_extract(data_json, '$.outputs.duration') IS NOT NULL THEN 1 ELSE 0 END) AS has_duration,"
        " MAX(CASE WHEN json_extract(data_json, '$.inputs.sensor_capture.start_val') IS NOT NULL THEN 1 ELSE 0 END)"
        " AS has_start_val"
        " FROM execution_traces WHERE analytics_label IS NOT NULL AND analytics_label != ''"
        " GROUP BY analytics_label ORDER BY resource_role, analytics_label");
    std::vector<DiscoveryResult> out;
    while (q.executeStep()) {
      DiscoveryResult r;
      // Columns are read by position, so these indexes and the SELECT list must change together.
      r.AnalyticsLabel = db::ReadText(q.getColumn(0));
      r.ResourceRole = OptionalText(q.getColumn(1));
      r.SensorUnit = OptionalText(q.getColumn(2));
      r.DoseUnit = OptionalText(q.getColumn(3));
      r.WitnessUnit = OptionalText(q.getColumn(4));
      r.ParamUnit = OptionalText(q.getColumn(5));
      r.HasDuration = q.getColumn(6).getInt64();
      r.HasStartVal = q.getColumn(7).getInt64();
      out.push_back(std::move(r));
    }
    return out;
  });
  if (!rows) return rows.error();

  std::map<std::string, std::string> displayNames;
  if (auto defs = db::ListResourceDefinitions(db_); defs) {
    for (const db::ResourceDefinition& d : *defs) displayNames[d.Key] = d.DisplayName;
  } else {
    // Display names are an extra: without them the catalogue is still returned, with roles as
    // names.
    std::printf("Warning: Failed to load resource definitions: %s\n", defs.error().Message().c_str());
    std::fflush(stdout);
  }

  std::vector<AnalyticsMetadata> out;
  out.reserve(rows->size());
  for (const DiscoveryResult& r : *rows) {
    AnalyticsMetadata m;
    m.ResourceRole = r.ResourceRole.value_or("");
    m.AnalyticsLabel = r.AnalyticsLabel;
    const auto name = displayNames.find(m.ResourceRole);
    m.ResourceDisplayName = name != displayNames.end() && !name->second.empty() ? name->second : m.ResourceRole;
    // The prefix brings the opening bracket and `add` the closing one: "Start (" with the unit
    // "pH" gives "Start (pH)".
    auto add = [&m](const char* key, const std::string& prefix, const std::string& unit) {
      m.Metrics.push_back({key, prefix + unit + ")", unit});
    };
    if (Usable(r.SensorUnit)) {
      add("start", "Start (", *r.SensorUnit);
      add("peak", "Peak (", *r.SensorUnit);
      add("end", "End (", *r.SensorUnit);
    }
    if (Usable(r.DoseUnit)) add("dose_amount", "Dosed Amount (", *r.DoseUnit);
    if (Usable(r.WitnessUnit)) {
      add("witness_delta", "Effect/Delta (", *r.WitnessUnit);
      // The delta needs just a unit, while the two levels also need at least one trace with a
      // start_val.
      if (r.HasStartVal > 0) {
        add("witness_start", "Start Level (", *r.WitnessUnit);
        add("witness_end", "End Level (", *r.WitnessUnit);
      }
    }
    if (Usable(r.ParamUnit)) add("manual_amount", "Manual/Input (", *r.ParamUnit);
    // Needs no unit from the traces, as durations are offered with a fixed "s".
    if (r.HasDuration > 0) m.Metrics.push_back({"duration", "Duration (sec)", "s"});
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vm::analytics
