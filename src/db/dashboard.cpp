#include "db/dashboard.h"

#include <SQLiteCpp/Statement.h>

#include <set>
#include <utility>

#include "core/log.h"
#include "db/database.h"
#include "db/device_config.h"
#include "db/device_store.h"
#include "db/sql_values.h"

namespace vm::db {

// --- record ---

json::Value UIDashboardSection::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["sectionKey"] = SectionKey;
  v["title"] = Title;
  v["configJson"] = ConfigJSON;
  v["sortOrder"] = SortOrder;
  v["isEnabled"] = IsEnabled;
  v["createdAt"] = FormatJsonTime(CreatedAt);
  v["updatedAt"] = FormatJsonTime(UpdatedAt);
  return v;
}

const std::vector<UIDashboardSection>& DefaultDashboardSections() {
  static const std::vector<UIDashboardSection> rows = [] {
    UIDashboardSection sensors;
    sensors.SectionKey = "sensors_main";
    sensors.Title = "Sensors";
    sensors.ConfigJSON =
        json::Map({{"deviceIds", json::Value::array()}, {"trendPeriodHours", 24}, {"viewMode", "grid"}});
    sensors.SortOrder = 0;
    UIDashboardSection actuators;
    actuators.SectionKey = "actuators_main";
    actuators.Title = "Actuators";
    actuators.ConfigJSON = json::Map({{"deviceIds", json::Value::array()}, {"viewMode", "grid"}});
    actuators.SortOrder = 1;
    return std::vector<UIDashboardSection>{sensors, actuators};
  }();
  return rows;
}

// --- ui_dashboard_sections ---

namespace {

constexpr const char* kSectionColumns =
    "id, section_key, title, config_json, sort_order, is_enabled, created_at, updated_at";

// A stored configuration that is not JSON reads as null.
json::Value ReadJsonColumn(const SQLite::Column& c) {
  if (c.isNull()) return nullptr;
  auto v = json::TryParse(c.getString());
  return v ? std::move(*v) : json::Value();
}

UIDashboardSection ReadSection(const SQLite::Statement& q) {
  UIDashboardSection s;
  s.ID = ReadText(q.getColumn(0));
  s.SectionKey = ReadText(q.getColumn(1));
  s.Title = ReadText(q.getColumn(2));
  s.ConfigJSON = ReadJsonColumn(q.getColumn(3));
  s.SortOrder = q.getColumn(4).getInt64();
  s.IsEnabled = ReadBool(q.getColumn(5));
  s.CreatedAt = ReadTime(q.getColumn(6));
  s.UpdatedAt = ReadTime(q.getColumn(7));
  return s;
}

void BindSection(SQLite::Statement& q, const UIDashboardSection& s) {
  q.bind(1, s.ID);
  q.bind(2, s.SectionKey);
  q.bind(3, s.Title);
  q.bind(4, json::Dump(s.ConfigJSON));
  q.bind(5, s.SortOrder);
  q.bind(6, s.IsEnabled ? 1 : 0);
  BindTime(q, 7, s.CreatedAt);
  BindTime(q, 8, s.UpdatedAt);
}

}  // namespace

Result<std::vector<UIDashboardSection>> ListDashboardSections(Database& db) {
  return db.Try([](SQLite::Database& c) {
    SQLite::Statement q(
        c, std::string("SELECT ") + kSectionColumns + " FROM ui_dashboard_sections ORDER BY sort_order ASC, rowid ASC");
    std::vector<UIDashboardSection> out;
    while (q.executeStep()) out.push_back(ReadSection(q));
    return out;
  });
}

Result<std::optional<UIDashboardSection>> FindDashboardSection(Database& db, const std::string& key) {
  return db.Try([&](SQLite::Database& c) -> std::optional<UIDashboardSection> {
    SQLite::Statement q(
        c, std::string("SELECT ") + kSectionColumns + " FROM ui_dashboard_sections WHERE section_key = ? LIMIT 1");
    q.bind(1, key);
    if (!q.executeStep()) return std::nullopt;
    return ReadSection(q);
  });
}

Status InsertDashboardSection(Database& db, const UIDashboardSection& s) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(
        c, std::string("INSERT INTO ui_dashboard_sections (") + kSectionColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    BindSection(q, s);
    q.exec();
  });
}

Status SaveDashboardSection(Database& db, const UIDashboardSection& s) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, std::string("INSERT INTO ui_dashboard_sections (") + kSectionColumns +
                               ") VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                               "section_key = excluded.section_key, title = excluded.title, "
                               "config_json = excluded.config_json, sort_order = excluded.sort_order, "
                               "is_enabled = excluded.is_enabled, created_at = excluded.created_at, "
                               "updated_at = excluded.updated_at");
    BindSection(q, s);
    q.exec();
  });
}

Result<std::vector<UIDashboardSection>> LoadDashboardSections(Database& db) {
  auto listed = ListDashboardSections(db);
  if (!listed) return listed.error();
  std::vector<UIDashboardSection> sections = std::move(*listed);

  for (const auto& def : DefaultDashboardSections()) {
    UIDashboardSection* stored = nullptr;
    for (auto& s : sections)
      if (s.SectionKey == def.SectionKey) {
        stored = &s;
        break;
      }
    if (stored != nullptr) {
      // A default section hidden by the change endpoint would leave the dashboard without it.
      if (!stored->IsEnabled) {
        log::Info("Auto-enabling default section to fix visibility", {{"key", def.SectionKey}});
        stored->IsEnabled = true;
        stored->UpdatedAt = Now();
        (void)SaveDashboardSection(db, *stored);
      }
      continue;
    }
    log::Info("Creating missing default section", {{"key", def.SectionKey}});
    UIDashboardSection created = def;
    created.ID = NewRecordId();
    created.IsEnabled = true;
    created.CreatedAt = created.UpdatedAt = Now();
    if (Status st = InsertDashboardSection(db, created); !st) {
      // Another first read may have created it a moment ago; the next read shows it.
      log::Error("Failed to create section", {{"key", def.SectionKey}, {"error", st.error()}});
      continue;
    }
    sections.push_back(std::move(created));
  }
  return sections;
}

// --- the state snapshot ---

namespace {}  // namespace

Result<json::Value> ReadDeviceStates(Database& db, const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, json::Value>> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    auto device = FindDevice(db, id);
    if (!device) {
      if (device.error().Message() == "record not found") continue;
      return device.error();
    }
    out.emplace_back(id, device->ToJson());
  }
  return MapOf(std::move(out));
}

bool IsProgramRunning(Database& db) {
  auto status = db.Try([](SQLite::Database& c) -> std::string {
    SQLite::Statement q(c, "SELECT status FROM active_plans ORDER BY rowid LIMIT 1");
    if (!q.executeStep()) return "";
    return ReadText(q.getColumn(0));
  });
  return status.ok() && *status == "running";
}

}  // namespace vm::db
