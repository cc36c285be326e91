/*
 * Converts a device's configuration and its nested sampling, validation, range and anomaly records
 * to JSON and back. DeviceConfig goes through a field table, whose custom fields call ToJson and
 * FromJson of the nested records; those are written out by hand. Each FromJson fills a fresh
 * record and returns either that record or the first failure. ConfigMap is a separate, one-way
 * form with its own rules about which members appear.
 */
#include "db/device_config.h"

#include <utility>

#include "db/field_table.h"
#include "db/record_helpers.h"
#include "db/record_json.h"

namespace vm::db {
namespace {

// Names the record and the member, so a wrong kind for min in RangeConfig ends in "into field
// RangeConfig.min of type float64".
Error FieldMismatch(const json::Value& v, const std::string& record, std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal " + JsonKindName(v) + " into field " + record + "." + std::string(key) +
               " of type " + std::string(type));
}

// Keeps the first failure of a record's decoding.
void Keep(Status& first, const Status& next) {
  // A Status tests true on success, so next is taken only while first is still good: success,
  // error A, error B leaves A. The later members are still read after a failure, because the
  // argument is evaluated before the call.
  if (first && !next) first = next;
}

// A free-form map member, present in the body (null included): an object replaces the field, null
// clears it, anything else fails.
Status MapMember(const json::Value& v, const std::string& record, std::string_view key, json::Value& out) {
  if (v.is_null()) {
    out = nullptr;
    return Status::Ok();
  }
  if (!v.is_object()) return FieldMismatch(v, record, key, "map");
  out = v;
  return Status::Ok();
}

// A nested record member, present in the body (null included): an object decodes into a fresh
// record, null clears it.
template <typename R>
Status RecordMember(const json::Value& v, const std::string& record, std::string_view key, std::string_view type,
                    std::optional<R>& out) {
  if (v.is_null()) {
    out.reset();
    return Status::Ok();
  }
  if (!v.is_object()) return FieldMismatch(v, record, key, type);
  // The nested record reports failures under its own name, so a bad min inside validation.range is
  // reported as RangeConfig.min. The field is assigned only after the decoding succeeded and keeps
  // its old value otherwise.
  auto decoded = R::FromJson(v);
  if (!decoded) return decoded.error();
  out = std::move(*decoded);
  return Status::Ok();
}

// Adds the absent case to RecordMember: a member that is not in the body leaves the field as it
// was, while an explicit null goes on and clears it.
template <typename R>
Status ReadRecord(const json::Value& body, const std::string& record, std::string_view key, std::string_view type,
                  std::optional<R>& out) {
  const json::Value* v = FindMember(body, key);
  return v == nullptr ? Status::Ok() : RecordMember(*v, record, key, type, out);
}

// Absent keeps the field, null clears it and a number replaces it. A whole number such as 5 is
// accepted too and stored as 5.0.
Status ReadOptionalNumber(const json::Value& body, const std::string& record, std::string_view key,
                          std::optional<double>& out) {
  const json::Value* v = FindMember(body, key);
  if (v == nullptr) return Status::Ok();
  if (v->is_null()) {
    out.reset();
    return Status::Ok();
  }
  if (!v->is_number()) return FieldMismatch(*v, record, key, "float64");
  out = v->get<double>();
  return Status::Ok();
}

// Null and an object without members both count as empty, which lets MapField treat them alike.
bool EmptyMap(const json::Value& m) { return m.is_null() || (m.is_object() && m.empty()); }

}  // namespace

// --- nested records ---

json::Value SamplingConfig::ToJson() const {
  json::Value v = json::Value::object();
  v["count"] = Count;
  v["delayMs"] = DelayMs;
  return v;
}

Result<SamplingConfig> SamplingConfig::FromJson(const json::Value& v) {
  SamplingConfig s;
  RecordReader r(v, "SamplingConfig");
  r.Int("count", s.Count).Int("delayMs", s.DelayMs);
  if (!r.status()) return r.status().error();
  return s;
}

json::Value RangeConfig::ToJson() const {
  json::Value v = json::Value::object();
  // The test is on the optional, not on the number, so a limit of 0 is written as a real limit and
  // only an unset one is left out.
  if (Min) v["min"] = *Min;
  if (Max) v["max"] = *Max;
  return v;
}

Result<RangeConfig> RangeConfig::FromJson(const json::Value& v) {
  RangeConfig s;
  RecordReader r(v, "RangeConfig");
  // The reader reads no member here; its status covers the kind of v itself. Starting from it lets
  // that failure win over those of min and max.
  Status st = r.status();
  Keep(st, ReadOptionalNumber(v, "RangeConfig", "min", s.Min));
  Keep(st, ReadOptionalNumber(v, "RangeConfig", "max", s.Max));
  if (!st) return st.error();
  return s;
}

json::Value AnomalyConfig::ToJson() const {
  json::Value v = json::Value::object();
  v["enabled"] = Enabled;
  v["maxConsecutive"] = MaxConsecutive;
  v["cooldownSeconds"] = CooldownSeconds;
  // The only member left out when unset; the others are written even when they are 0, false or
  // empty.
  if (VarianceDelta) v["varianceDelta"] = *VarianceDelta;
  v["action"] = Action;
  return v;
}

Result<AnomalyConfig> AnomalyConfig::FromJson(const json::Value& v) {
  AnomalyConfig s;
  RecordReader r(v, "AnomalyConfig");
  r.Bool("enabled", s.Enabled)
      .Int("maxConsecutive", s.MaxConsecutive)
      .Int("cooldownSeconds", s.CooldownSeconds)
      .String("action", s.Action);
  // Taken after the chain above, so a failure among those members is reported before one of
  // varianceDelta, whatever their order in the body.
  Status st = r.status();
  Keep(st, ReadOptionalNumber(v, "AnomalyConfig", "varianceDelta", s.VarianceDelta));
  if (!st) return st.error();
  return s;
}

json::Value ValidationConfig::ToJson() const {
  json::Value v = json::Value::object();
  // Range, defaultValue and anomaly appear only when set, while the counts, delays and fallback
  // action are always written.
  if (Range) v["range"] = Range->ToJson();
  v["retryCount"] = RetryCount;
  v["retryDelayMs"] = RetryDelayMs;
  v["fallbackAction"] = FallbackAction;
  v["staleTimeoutMs"] = StaleTimeoutMs;
  if (DefaultValue) v["defaultValue"] = *DefaultValue;
  if (Anomaly) v["anomaly"] = Anomaly->ToJson();
  return v;
}

Result<ValidationConfig> ValidationConfig::FromJson(const json::Value& v) {
  ValidationConfig s;
  RecordReader r(v, "ValidationConfig");
  r.Int("retryCount", s.RetryCount)
      .Int("retryDelayMs", s.RetryDelayMs)
      .String("fallbackAction", s.FallbackAction)
      .Int("staleTimeoutMs", s.StaleTimeoutMs);
  Status st = r.status();
  // The order of these calls decides which failure is reported when several members are wrong: the
  // plain members first, then range, defaultValue and anomaly.
  Keep(st, ReadRecord(v, "ValidationConfig", "range", "RangeConfig", s.Range));
  Keep(st, ReadOptionalNumber(v, "ValidationConfig", "defaultValue", s.DefaultValue));
  Keep(st, ReadRecord(v, "ValidationConfig", "anomaly", "AnomalyConfig", s.Anomaly));
  if (!st) return st.error();
  return s;
}

// --- DeviceConfig ---

std::string DeviceConfig::GetActiveRole() const { return !ActiveRole.empty() ? ActiveRole : LegacyRole; }

// The legacy value counts only while the newer one is empty, the same rule as for the active role.
// If both are empty, the result is empty.
std::string DeviceConfig::GetConversionStrategy() const {
  return !ConversionStrategy.empty() ? ConversionStrategy : LegacyStrategy;
}

// Unlike ToJson, this keeps the members of the first list even when they are empty, 0 or null, so
// a reader finds those keys in any case. Role and strategy are already resolved here, so the
// legacy names do not appear.
json::Value DeviceConfig::ConfigMap() const {
  std::vector<std::pair<std::string, json::Value>> m = {
      {"driverId", DriverID},
      {"variantId", VariantID},
      {"activeRole", GetActiveRole()},
      {"pollInterval", PollInterval},
      {"conversionStrategy", GetConversionStrategy()},
      {"calibrations", Calibrations},
      {"validation", Validation ? Validation->ToJson() : json::Value()},
      {"sampling", Sampling ? Sampling->ToJson() : json::Value()},
      {"compensation", Compensation},
      {"invertedLogic", InvertedLogic},
      {"voltage", Voltage},
      {"relatedSensorId", RelatedSensorID},
      {"relatedActuatorId", RelatedActuatorID},
  };
  // From here on a member is added only when it is set, and 0 counts as unset for the slave id and
  // the baud rate. A rate of 9600 appears twice, as baudRate and as baud.
  if (!Addr.empty()) m.emplace_back("addr", Addr);
  if (SlaveID != 0) m.emplace_back("slaveId", SlaveID);
  if (BaudRate != 0) {
    // Drivers read either name.
    m.emplace_back("baudRate", BaudRate);
    m.emplace_back("baud", BaudRate);
  }
  if (!Icon.empty()) m.emplace_back("icon", Icon);
  return MapOf(std::move(m));
}

namespace {

// A string literal cannot be a template argument, but a constexpr array at namespace scope can.
// These names go only into error messages, so each should equal the key used for its field in
// ConfigTable.
constexpr char kCalibrations[] = "calibrations";
constexpr char kCompensation[] = "compensation";
constexpr char kVoltage[] = "voltage";
constexpr char kSampling[] = "sampling";
constexpr char kValidation[] = "validation";
constexpr char kSamplingConfig[] = "SamplingConfig";
constexpr char kValidationConfig[] = "ValidationConfig";

// A free-form map member (MapMember's rules); the JSON form leaves out an empty one.
template <json::Value DeviceConfig::*M, const char* Key>
CustomField<DeviceConfig> MapField() {
  // The member pointer is a template argument, so the functions need no captures. An empty object
  // is turned into null because the table's Omit::kNull drops nulls only; without that step it
  // would be written as an empty object.
  return {
      [](const DeviceConfig& c) -> json::Value { return EmptyMap(c.*M) ? json::Value() : c.*M; },
      [](DeviceConfig& c, const json::Value& v, std::string_view) -> Status {
        return MapMember(v, "DeviceConfig", Key, c.*M);
      },
  };
}

// A nested record member (RecordMember's rules); the JSON form leaves out an absent one.
template <class T, std::optional<T> DeviceConfig::*M, const char* Key, const char* Type>
CustomField<DeviceConfig> NestedField() {
  // An unset record becomes null, which Omit::kNull in the table then drops from the output.
  return {
      [](const DeviceConfig& c) -> json::Value { return c.*M ? (c.*M)->ToJson() : json::Value(); },
      [](DeviceConfig& c, const json::Value& v, std::string_view) -> Status {
        return RecordMember(v, "DeviceConfig", Key, Type, c.*M);
      },
  };
}

const FieldTable<DeviceConfig>& ConfigTable() {
  using C = DeviceConfig;
  // The table and column names are empty because this table is used for JSON only. The Omit value
  // says when a member is left out: a poll interval of 0 is missing here, though ConfigMap shows
  // it as 0. driverId has no such rule and is written even when empty. The older names role and
  // calibrationStrategy keep fields of their own, so they are written back under the name they
  // came with.
  static const FieldTable<C> t(
      "DeviceConfig", "",
      {
          {"driverId", "", &C::DriverID},
          {"variantId", "", &C::VariantID, Omit::kEmpty},
          {"activeRole", "", &C::ActiveRole, Omit::kEmpty},
          {"pollInterval", "", &C::PollInterval, Omit::kZero},
          {"conversionStrategy", "", &C::ConversionStrategy, Omit::kEmpty},
          {"role", "", &C::LegacyRole, Omit::kEmpty},
          {"calibrationStrategy", "", &C::LegacyStrategy, Omit::kEmpty},
          {"calibrations", "", MapField<&C::Calibrations, kCalibrations>(), Omit::kNull},
          {"sampling", "", NestedField<SamplingConfig, &C::Sampling, kSampling, kSamplingConfig>(), Omit::kNull},
          {"validation", "", NestedField<ValidationConfig, &C::Validation, kValidation, kValidationConfig>(),
           Omit::kNull},
          {"compensation", "", MapField<&C::Compensation, kCompensation>(), Omit::kNull},
          {"invertedLogic", "", &C::InvertedLogic, Omit::kZero},
          {"voltage", "", MapField<&C::Voltage, kVoltage>(), Omit::kNull},
          {"relatedSensorId", "", &C::RelatedSensorID, Omit::kEmpty},
          {"relatedActuatorId", "", &C::RelatedActuatorID, Omit::kEmpty},
          {"addr", "", &C::Addr, Omit::kEmpty},
          {"slaveId", "", &C::SlaveID, Omit::kZero},
          {"baudRate", "", &C::BaudRate, Omit::kZero},
          {"icon", "", &C::Icon, Omit::kEmpty},
      });
  return t;
}

}  // namespace

json::Value DeviceConfig::ToJson() const { return ConfigTable().ToJson(*this); }

Result<DeviceConfig> DeviceConfig::FromJson(const json::Value& v) {
  DeviceConfig c;
  // On a failure only the error is returned, so a partly filled configuration never reaches the
  // caller.
  if (Status st = ConfigTable().Decode(v, c); !st) return st.error();
  return c;
}

}  // namespace vm::db
