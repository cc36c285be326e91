/*
 * Stores configured indices and computes their values from the last readings of the mapped
 * devices. A computation loads the row and its catalog entry, lays the overrides over the stored
 * settings, gathers readings role by role and passes everything to the calculator registered for
 * the type. Trigger evaluation runs that same computation first and lets the calculator judge only
 * a value that exists and is not stale. Updates are planned completely before the write and read
 * back after it. Between calls the service keeps no index data, only its collaborators and the
 * catalog parser.
 */
#include "indices/indices_service.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/embedded_fs.h"
#include "core/json_decode.h"
#include "db/database.h"
#include "db/record_helpers.h"
#include "db/time_text.h"
#include "indices/catalog_reader.h"
#include "indices/index_rules.h"
#include "indices/record_patch.h"
#include "inventory/device_service.h"

namespace vm::indices {
namespace {

using std::chrono::seconds;

// The shortest stale limit the poll interval gives, and the poll interval taken when none is set.
constexpr int64_t kMinimumStaleSeconds = 300;
constexpr int64_t kDefaultPollSeconds = 60;
// Limits beyond a century mean "never stale" in practice; cut there, the arithmetic stays in range.
constexpr int64_t kLongestStaleSeconds = int64_t{100} * 366 * 24 * 3600;

// The index types whose readings are never stale: the day's light sum keeps its last value.
bool NeverStale(const std::string& indexType) { return indexType == "dli"; }

// How old a reading of this device may be: maxAge when it is > 0 (whole seconds), else three poll
// intervals, but at least kMinimumStaleSeconds.
int64_t StaleLimitSeconds(double maxAge, int64_t pollInterval) {
  // NaN fails this test and falls through to the poll interval. The upper limit is compared as a
  // double before the cast, because converting a double beyond the int64_t range is undefined. A
  // maxAge of 90.7 gives 90 seconds.
  if (maxAge > 0) {
    if (maxAge >= static_cast<double>(kLongestStaleSeconds)) return kLongestStaleSeconds;
    return static_cast<int64_t>(maxAge);
  }
  // Cutting the interval to a third of the longest limit keeps 3 * poll from overflowing or
  // passing that limit. An interval of 120 gives 360 seconds; an unset one counts as 60, whose 180
  // is raised to 300.
  const int64_t poll = pollInterval < 1 ? kDefaultPollSeconds : std::min(pollInterval, kLongestStaleSeconds / 3);
  return std::max(3 * poll, kMinimumStaleSeconds);
}

// The time of a reading as the answer shows it: RFC 3339, whole seconds, the process's zone.
std::string ReadingTime(Time t) {
  if (db::IsZeroTime(t)) return db::FormatJsonTime(t);
  return FormatRfc3339(std::chrono::floor<seconds>(t), TimeZone::Local());
}

// The zones come as an argument because the index's own settings may replace those of the catalog
// entry.
CatalogIndexInfo InfoOf(const CatalogIndex& e, std::vector<CatalogRiskZone> zones) {
  return CatalogIndexInfo{e.IndexType,       e.Name,          e.Unit, e.TriggerEligible, e.SupportedStrategies,
                          e.DefaultStrategy, std::move(zones)};
}

const ConfiguredRecordShape& IndexShape() {
  static const ConfiguredRecordShape shape{.record = "ComputedIndex",
                                           .table = db::ComputedIndicesTable(),
                                           .textColumns = {"name", "index_type"},
                                           .decodeConfig = [](const json::Value& v) -> Result<json::Value> {
                                             // Decoding and encoding again refuses a configuration
                                             // that does not fit the type, and hands on the type's
                                             // own JSON form instead of the raw input.
                                             auto cfg = db::ComputedIndexConfig::FromJson(v);
                                             if (!cfg) return cfg.error();
                                             return cfg->ToJson();
                                           }};
  return shape;
}

}  // namespace

json::Value CalculatedIndexValue::ToJson() const {
  // Both maps start as objects, so an index without readings answers {} for them and not null.
  json::Value readings = json::Value::object();
  for (const auto& [role, v] : Readings) readings[role] = v;
  json::Value stamps = json::Value::object();
  for (const auto& [role, t] : Timestamps) stamps[role] = t;
  json::Value v = json::Value::object();
  v["value"] = Value ? json::Value(*Value) : json::Value(nullptr);
  v["unit"] = Unit;
  v["isStale"] = IsStale;
  v["readings"] = std::move(readings);
  v["status"] = Status;
  v["statusMsg"] = StatusMsg;
  v["timestamps"] = std::move(stamps);
  return v;
}

IndicesService::IndicesService(Options options)
    : db_(options.db),
      devices_(options.devices),
      files_(options.files),
      registry_(options.registry != nullptr ? *options.registry : GetRegistry()),
      now_(OrSystemNow(std::move(options.now))),
      fallbackCatalog_(std::move(options.fallbackCatalog)) {}

Result<IndicesCatalog> IndicesService::GetCatalog() const {
  auto text = ReadCatalogText(files_, kIndicesCatalogPath, fallbackCatalog_, "indices_catalog.json");
  if (!text) return text.error();
  auto catalog = catalogParser_.Parse(*text);
  if (!catalog) return Error::Wrap("failed to parse indices_catalog.json: ", catalog.error());
  return catalog;
}

Result<std::vector<db::ComputedIndex>> IndicesService::ListIndices() const { return db::ListComputedIndices(db_); }

Result<db::ComputedIndex> IndicesService::GetIndex(const std::string& id) const {
  return db::FindComputedIndex(db_, id);
}

std::string IndicesService::GetIndexUnit(const std::string& id) const {
  auto idx = db::FindComputedIndex(db_, id);
  if (!idx) return {};
  auto catalog = GetCatalog();
  if (!catalog) return {};
  const CatalogIndex* entry = catalog->Find(idx->IndexType);
  return entry == nullptr ? std::string() : entry->Unit;
}

// Values the caller already set are kept. The clock is read once, so both times are equal when
// both were missing.
Status IndicesService::CreateIndex(db::ComputedIndex& idx) const {
  const Time now = now_();
  if (idx.ID.empty()) idx.ID = db::NewRecordId();
  if (db::IsZeroTime(idx.CreatedAt)) idx.CreatedAt = now;
  if (db::IsZeroTime(idx.UpdatedAt)) idx.UpdatedAt = now;
  return db::InsertComputedIndex(db_, idx);
}

Result<db::ComputedIndex> IndicesService::UpdateIndex(const std::string& id, const json::Value& patch) const {
  auto row = db::FindComputedIndex(db_, id);
  if (!row) return row.error();

  auto update = PlanConfiguredUpdate(IndexShape(), row->Config.ToJson(), patch);
  if (!update) return update.error();
  // A patch that yields neither a configuration nor columns writes nothing; the row is simply read
  // back.
  if (update->config || !update->columns.empty()) {
    if (Status st = db::UpdateConfiguredRow(db_, IndexShape().table, id, *update, now_()); !st) return st.error();
  }
  return db::FindComputedIndex(db_, id);
}

Status IndicesService::DeleteIndex(const std::string& id) const { return db::DeleteComputedIndex(db_, id); }

// An unknown index, an unreadable catalog or a type absent from it is an error. Later problems,
// such as a missing device or a failed calculation, come back as a value whose status and message
// explain them.
Result<CalculatedIndexValue> IndicesService::ComputeIndexValue(const std::string& id, const std::string& date,
                                                               const json::Value& overrides) const {
  auto idx = db::FindComputedIndex(db_, id);
  if (!idx) return idx.error();
  auto catalog = GetCatalog();
  if (!catalog) return catalog.error();
  const CatalogIndex* entry = catalog->Find(idx->IndexType);
  if (entry == nullptr) return Error("index type '" + idx->IndexType + "' not found in catalog");

  // Works on a copy, so overrides last for this call only. An override replaces the whole stored
  // member of that name, nested objects included.
  json::Value settings = idx->Config.Settings.is_object() ? idx->Config.Settings : json::Value::object();
  if (overrides.is_object())
    for (const auto& [key, value] : overrides.items()) settings[key] = value;
  const json::Value* maxAgeSetting = json::NumberMember(settings, "maxAge");
  const double maxAge = maxAgeSetting != nullptr ? maxAgeSetting->get<double>() : 0;

  CalculatedIndexValue out;
  out.Unit = entry->Unit;
  bool stale = false;
  const Time now = now_();
  const auto& mappings = idx->Config.SensorMappings;
  // Ends the computation at the first required role without a reading. Readings gathered before it
  // stay in the answer, and IsStale is set even when a date was given.
  auto stop = [&](std::string message) {
    out.Value.reset();
    out.IsStale = true;
    out.Status = "unknown";
    out.StatusMsg = std::move(message);
    return out;
  };

  // The last readings are required for a past date too, since this loop does not look at the date.
  // One old reading is enough to mark the whole value stale.
  for (const CatalogRequiredRole& role : entry->RequiredRoles) {
    auto mapped = mappings.find(role.Role);
    if (mapped == mappings.end() || mapped->second.empty())
      return stop("Missing sensor mapping for role '" + role.Role + "'");
    auto device = devices_.GetDeviceFormatted(mapped->second);
    if (!device) return stop("Mapped device '" + mapped->second + "' not found");
    if (!device->LastReading || !device->LastReading->Value)
      return stop("No telemetry received for '" + device->Name + "'");
    const Time at = device->LastReading->Timestamp;
    if (!NeverStale(idx->IndexType)) {
      // With a limit of 300 seconds, a reading exactly 300 seconds old still passes and one of 301
      // is stale.
      const seconds limit{StaleLimitSeconds(maxAge, device->Config.PollInterval)};
      // Written as a comparison of instants: a reading without time (the zero time) is stale too.
      if (at < now - limit) stale = true;
    }
    out.Readings[role.Role] = *device->LastReading->Value;
    out.Timestamps[role.Role] = ReadingTime(at);
  }
  // Optional roles never stop the computation, and their age is not tested, so an old optional
  // reading does not make the value stale.
  for (const CatalogRequiredRole& role : entry->OptionalRoles) {
    auto mapped = mappings.find(role.Role);
    if (mapped == mappings.end() || mapped->second.empty()) continue;
    auto device = devices_.GetDeviceFormatted(mapped->second);
    if (!device || !device->LastReading || !device->LastReading->Value) continue;
    out.Readings[role.Role] = *device->LastReading->Value;
    out.Timestamps[role.Role] = ReadingTime(device->LastReading->Timestamp);
  }

  Registry::Lookup calculator = registry_.Get(idx->IndexType);
  if (!calculator.found) {
    out.Status = "unknown";
    out.StatusMsg = "Unsupported index type '" + idx->IndexType + "'";
  } else {
    // Zones from the settings win when they decode to a non-empty list. A null, a list that does
    // not decode or an empty one leaves the catalog's zones in force.
    std::vector<CatalogRiskZone> zones;
    if (const json::Value* given = json::Member(settings, "riskZones"); given != nullptr && !given->is_null()) {
      if (auto decoded = RiskZonesFromJson(*given)) zones = std::move(*decoded);
    }
    if (zones.empty()) zones = entry->RiskZones;
    const CatalogIndexInfo info = InfoOf(*entry, std::move(zones));
    ComputeContext ctx;
    // The context points at locals of this call, so a calculator must not keep these pointers
    // after Compute returns.
    ctx.IndexItem = &*idx;
    ctx.CatalogInfo = &info;
    ctx.Readings = out.Readings;
    ctx.Timestamps = out.Timestamps;
    ctx.DateStr = date;
    // Moved only now, after maxAge and riskZones were read from it; settings must not be used
    // below.
    ctx.ConfigSettings = std::move(settings);
    auto computed = calculator.calculator->Compute(ctx);
    if (!computed) {
      out.Status = "error";
      out.StatusMsg = "Calculation error: " + computed.error().Message();
    } else if (computed->Value && !std::isfinite(*computed->Value)) {
      // A calculator's arithmetic that had no finite answer never reaches an answer or a trigger.
      out.Status = "error";
      out.StatusMsg = "Calculation error: " + std::string(kNotFiniteMessage);
    } else {
      out.Value = computed->Value;
      out.Status = computed->Status;
      out.StatusMsg = computed->StatusMsg;
      if (!computed->Unit.empty()) out.Unit = computed->Unit;
    }
  }
  // Age counts only for a live value. The early return through stop bypasses this line, so its
  // stale mark survives a given date.
  out.IsStale = date.empty() && stale;
  return out;
}

// The row is loaded here for its type and for a distinct "not found" error; ComputeIndexValue then
// loads it again for itself.
TriggerEvaluation IndicesService::EvaluateIndexTrigger(const std::string& id, int64_t step,
                                                       const db::TriggerCondition& condition) const {
  auto fail = [](std::string message) { return TriggerEvaluation{false, 0, Error(std::move(message))}; };
  auto idx = db::FindComputedIndex(db_, id);
  if (!idx) return fail("index not found: " + id);
  auto live = ComputeIndexValue(id, "", json::Value());
  if (!live) return TriggerEvaluation{false, 0, Error::Wrap("failed to compute index " + id + ": ", live.error())};
  if (live->Value && !live->IsStale) {
    Registry::Lookup calculator = registry_.Get(idx->IndexType);
    if (!calculator.found) return fail("calculator not found for index type: " + idx->IndexType);
    return calculator.calculator->EvaluateTrigger(condition, *live->Value, step);
  }
  // For a stale index that still computed, the text in brackets is the calculator's message about
  // the value, not the reason for the refusal.
  return fail("index " + id + " is unavailable or stale (status: " +
              (live->StatusMsg.empty() ? std::string("unknown") : live->StatusMsg) + ")");
}

// The caller owns the service; nothing here keeps a global pointer to it.
std::unique_ptr<IndicesService> InitIndicesService(IndicesService::Options options) {
  return std::make_unique<IndicesService>(std::move(options));
}

}  // namespace vm::indices
