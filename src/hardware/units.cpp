/*
 * Decodes the units catalog from JSON, flattens its categories into one table keyed by unit name,
 * and answers conversions from that table. Init drives start-up: LoadUnitCatalog finds the text,
 * ParseUnitCatalog checks it, and the Service constructor fills units_ for lookups and keeps the
 * catalog itself in raw_. A load failure leaves units_ empty and raw_ unset, which the queries
 * report as unknown units or null rather than failing. Conversions pass through the base unit of
 * the shared category, and GetDuration builds on Convert.
 */
#include "hardware/units.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/log.h"

namespace vm::hardware {
namespace {

// Disk locations tried when the built-in files do not hold the catalog (development runs from a
// build folder a few levels below the source tree).
constexpr std::array<const char*, 4> kDiskCandidates = {"shared/units.config.json", "../shared/units.config.json",
                                                        "../../shared/units.config.json",
                                                        "../../../shared/units.config.json"};

Error CatalogError(const std::string& where, const std::string& what) {
  return Error("units catalog: " + where + ": " + what);
}

// A numeric member; absent or null reads as 0, as a missing field of a decoded record does.
Status ReadNumber(const json::Value& obj, const char* key, const std::string& where, double& out) {
  auto it = obj.find(key);
  // `out` is left untouched here, so the 0 comes from the caller passing a freshly defaulted
  // field.
  if (it == obj.end() || it->is_null()) return Status::Ok();
  if (!it->is_number()) return CatalogError(where, std::string(key) + " is not a number");
  out = it->get<double>();
  return Status::Ok();
}

Status ReadText(const json::Value& obj, const char* key, const std::string& where, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status::Ok();
  if (!it->is_string()) return CatalogError(where, std::string(key) + " is not a string");
  out = it->get<std::string>();
  return Status::Ok();
}

std::optional<std::string> ReadDiskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // nullopt means the file could not be opened; an empty file gives an empty string instead.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

json::Value UnitConfig::ToJson() const {
  json::Value v = json::Value::object();
  v["multiplier"] = Multiplier;
  v["offset"] = Offset;
  v["label"] = Label;
  return v;
}

json::Value CategoryConfig::ToJson() const {
  json::Value units = json::Value::object();
  for (const auto& [name, unit] : Units) units[name] = unit.ToJson();  // std::map: ascending keys
  json::Value v = json::Value::object();
  v["baseUnit"] = BaseUnit;
  v["units"] = std::move(units);
  return v;
}

// Stops at the first malformed entry and returns its error, so a caller never gets a partly filled
// catalog. The `where` text names the category and unit at fault.
Result<UnitCatalog> ParseUnitCatalog(std::string_view text) {
  std::string err;
  auto root = json::TryParse(text, &err);
  if (!root) return Error(err);
  if (!root->is_object()) return CatalogError("root", "not an object");
  UnitCatalog catalog;
  auto cats = root->find("categories");
  // A catalog without categories is a valid empty one. The service then holds an empty map, which
  // ConfigurationJson shows as {} and not as the null of a failed load.
  if (cats == root->end() || cats->is_null()) return catalog;
  if (!cats->is_object()) return CatalogError("categories", "not an object");
  for (const auto& [catName, cat] : cats->items()) {
    const std::string where = "category " + catName;
    // A null category stays listed, with an empty base unit and no units.
    if (cat.is_null()) {
      catalog[catName] = {};
      continue;
    }
    if (!cat.is_object()) return CatalogError(where, "not an object");
    CategoryConfig cc;
    if (Status st = ReadText(cat, "baseUnit", where, cc.BaseUnit); !st) return st.error();
    if (auto units = cat.find("units"); units != cat.end() && !units->is_null()) {
      if (!units->is_object()) return CatalogError(where, "units is not an object");
      for (const auto& [unitName, unit] : units->items()) {
        const std::string uwhere = where + " unit " + unitName;
        UnitConfig uc;
        // A null unit keeps its name in the table with multiplier 0, and Convert refuses such a
        // unit as a target.
        if (!unit.is_null()) {
          if (!unit.is_object()) return CatalogError(uwhere, "not an object");
          if (Status st = ReadNumber(unit, "multiplier", uwhere, uc.Multiplier); !st) return st.error();
          if (Status st = ReadNumber(unit, "offset", uwhere, uc.Offset); !st) return st.error();
          if (Status st = ReadText(unit, "label", uwhere, uc.Label); !st) return st.error();
        }
        cc.Units[unitName] = std::move(uc);
      }
    }
    catalog[catName] = std::move(cc);
  }
  return catalog;
}

// Built-in text wins: once it is found the disk is not consulted, even if that text then fails to
// parse.
Result<UnitCatalog> LoadUnitCatalog(const FileTree* files) {
  std::optional<std::string> text;
  if (files != nullptr) {
    text = files->Read(kUnitsCatalogPath);
    if (text) log::Info("Loaded units config from embedded FS");
  }
  if (!text) {
    for (const char* candidate : kDiskCandidates) {
      // Only a candidate that cannot be opened is passed over. The first one that opens ends the
      // search, so a parse error in it is returned and later candidates are not tried.
      if (!std::ifstream(candidate).good()) continue;
      text = ReadDiskFile(candidate);
      if (!text) return Error(fmt::format("open {}: cannot read file", candidate));
      break;
    }
    if (!text) return Error("could not find units.config.json in candidates");
  }
  return ParseUnitCatalog(*text);
}

Service::Service(UnitCatalog catalog) {
  for (const auto& [catName, cat] : catalog) {
    for (const auto& [unitName, unit] : cat.Units) {
      // Categories come in ascending name order; the first one that lists a name keeps it.
      units_.try_emplace(unitName, UnitDefinition{catName, unit.Multiplier, unit.Offset, unit.Label});
    }
  }
  // The move has to follow the loop, which still reads the catalog; units_ holds its own copies of
  // the names and labels.
  raw_ = std::move(catalog);
}

Service Service::Init(const FileTree* files) {
  Service svc;
  if (auto catalog = LoadUnitCatalog(files)) {
    svc = Service(std::move(*catalog));
  } else {
    log::Error("Failed to load unit config JSON, using empty (unsafe)", {{"error", catalog.error()}});
  }
  log::Info("Unit Conversion Service Initialized", {{"units_count", static_cast<int64_t>(svc.units_.size())}});
  return svc;
}

Result<double> Service::Convert(std::string_view from, std::string_view to, double value) const {
  // Checked before the equal-unit shortcut, so NaN or infinity is refused even when nothing needs
  // converting.
  if (!std::isfinite(value)) return Error("value is not a finite number: " + json::FormatNumber(value));
  // Equal names skip the lookup, so a unit missing from the table converts to itself. This keeps
  // GetDuration working for "ms" when the table is empty.
  if (from == to) return value;
  auto f = units_.find(from);
  if (f == units_.end()) return Error(fmt::format("unknown source unit: {}", from));
  auto t = units_.find(to);
  if (t == units_.end()) return Error(fmt::format("unknown target unit: {}", to));
  const UnitDefinition& src = f->second;
  const UnitDefinition& dst = t->second;
  if (src.Category != dst.Category) {
    return Error(
        fmt::format("incompatible units: cannot convert {} ({}) to {} ({})", from, src.Category, to, dst.Category));
  }
  if (dst.Multiplier == 0) return Error(fmt::format("invalid multiplier (0) for unit: {}", to));
  // The offset is added before scaling and the target's steps are undone in reverse. With source
  // multiplier 0.5 and offset 10, and target multiplier 2 and offset 1, the value 30 gives (30 +
  // 10) * 0.5 = 20 in the base unit, then 20 / 2 - 1 = 9.
  const double base = (value + src.Offset) * src.Multiplier;
  const double result = base / dst.Multiplier - dst.Offset;
  // Finite inputs can still overflow, for example 1e308 with a multiplier of 100.
  if (!std::isfinite(result)) {
    return Error(fmt::format("converted value is not a finite number: {} (from {} to {})", json::FormatNumber(result),
                             from, to));
  }
  return result;
}

UnitCategory Service::GetUnitCategory(std::string_view unit) const {
  auto it = units_.find(unit);
  return it == units_.end() ? UnitCategory("unknown") : it->second.Category;
}

std::string Service::GetBaseUnit(std::string_view unit) const {
  auto it = units_.find(unit);
  // A unit listed under several categories answers with the base unit of the category that units_
  // kept.
  if (it == units_.end() || !raw_) return "";
  auto cat = raw_->find(it->second.Category);
  return cat == raw_->end() ? "" : cat->second.BaseUnit;
}

std::map<std::string, UnitDefinition> Service::GetAllUnits() const {
  // units_ uses a transparent comparator for string_view lookups, which makes it a different map
  // type, hence the copy by range.
  return std::map<std::string, UnitDefinition>(units_.begin(), units_.end());
}

std::chrono::nanoseconds Service::GetDuration(std::string_view unit, double value) const {
  const std::string_view from = unit.empty() ? std::string_view("ms") : unit;
  auto ms = Convert(from, "ms", value);
  if (!ms) {
    log::Error("Failed to convert duration", {{"unit", std::string(from)}, {"error", ms.error()}});
    return std::chrono::nanoseconds(0);
  }
  // The count in nanoseconds must fit into 64 bits; clamp before the cast.
  constexpr double kMaxMs = 9.2e12;
  // 9.2e12 ms is 9.2e18 ns, just under the 64-bit limit of about 9.223e18. Truncation drops the
  // fraction, so 1500.9 becomes 1500 and -0.4 becomes 0.
  const double whole = std::clamp(std::trunc(*ms), -kMaxMs, kMaxMs);
  return std::chrono::milliseconds(static_cast<int64_t>(whole));
}

json::Value Service::ConfigurationJson() const {
  if (!raw_) return nullptr;
  json::Value cats = json::Value::object();
  for (const auto& [name, cat] : *raw_) cats[name] = cat.ToJson();
  return cats;
}

}  // namespace vm::hardware
