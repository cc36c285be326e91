/*
 * Maps dashboard sections between their C++ record, their JSON form and their SQLite row, and runs
 * the queries on them. One field table drives the three forms, so the select, the insert, the
 * binding and the JSON output agree on the same fields. LoadDashboardSections is built on the
 * list, insert and save functions: it reads the stored rows, compares them with the built-in
 * defaults and then creates or re-enables what is needed. The remaining functions feed the state
 * snapshot with device records and the status of the first active plan.
 */
#include "db/dashboard.h"

#include <SQLiteCpp/Statement.h>

#include <set>
#include <utility>

#include "core/log.h"
#include "db/database.h"
#include "db/device_config.h"
#include "db/device_store.h"
#include "db/field_table.h"
#include "db/sql_values.h"

namespace vm::db {

// --- record ---

namespace {

// The section's configuration is any JSON value, stored as its JSON text; a stored text that is
// not JSON reads as null.
CustomField<UIDashboardSection> SectionConfigField() {
  using S = UIDashboardSection;
  // The functions are positional: field to JSON, JSON to field, field to column text, column to
  // field. The last two are needed because this field has a column of its own.
  return {
      [](const S& s) -> json::Value { return s.ConfigJSON; },
      [](S& s, const json::Value& v, std::string_view) -> Status {
        s.ConfigJSON = v;
        return Status::Ok();
      },
      [](const S& s) -> std::optional<std::string> { return json::Dump(s.ConfigJSON); },
      [](S& s, const SQLite::Column& c) -> Status {
        // Neither a NULL column nor unparsable text is an error here, so one damaged configuration
        // does not stop the whole list from loading.
        auto v = c.isNull() ? std::nullopt : json::TryParse(c.getString());
        s.ConfigJSON = v ? std::move(*v) : json::Value();
        return Status::Ok();
      },
  };
}

}  // namespace

const FieldTable<UIDashboardSection>& UIDashboardSection::Table() {
  using S = UIDashboardSection;
  // Built on the first call and shared afterwards. A column added here must also be added to the
  // SET list in SaveDashboardSection, or an update of an existing row would leave its old value in
  // place.
  static const FieldTable<S> t("UIDashboardSection", "ui_dashboard_sections",
                               {
                                   {"id", "id", &S::ID},
                                   {"sectionKey", "section_key", &S::SectionKey},
                                   {"title", "title", &S::Title},
                                   {"configJson", "config_json", SectionConfigField()},
                                   {"sortOrder", "sort_order", &S::SortOrder},
                                   {"isEnabled", "is_enabled", &S::IsEnabled},
                                   {"createdAt", "created_at", &S::CreatedAt},
                                   {"updatedAt", "updated_at", &S::UpdatedAt},
                               });
  return t;
}

json::Value UIDashboardSection::ToJson() const { return Table().ToJson(*this); }

// A change to these values reaches only databases where the section is still missing, because
// LoadDashboardSections never writes a default's title, configuration or order over a stored
// section.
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

// The statement must already stand on a row, so call this only after executeStep has returned
// true.
UIDashboardSection ReadSection(const SQLite::Statement& q) {
  UIDashboardSection s;
  (void)UIDashboardSection::Table().Read(q, s);  // no field of a section fails its read
  return s;
}

// Every stored field, times in the process's zone as the store writes them.
void BindSection(SQLite::Statement& q, const UIDashboardSection& s) {
  // SQLite numbers parameters from 1. The upsert in SaveDashboardSection adds no parameters to the
  // insert, so this one binding fits both statements.
  UIDashboardSection::Table().Bind(q, s, 1, FormatDbTime);
}

}  // namespace

Result<std::vector<UIDashboardSection>> ListDashboardSections(Database& db) {
  return db.Try([](SQLite::Database& c) {
    // Without rowid as the second sort key, SQLite would be free to return sections of equal sort
    // order in a different order from one read to the next.
    SQLite::Statement q(c, UIDashboardSection::Table().SelectSql() + " ORDER BY sort_order ASC, rowid ASC");
    return UIDashboardSection::Table().ReadAll(q);
  });
}

Result<std::optional<UIDashboardSection>> FindDashboardSection(Database& db, const std::string& key) {
  return db.Try([&](SQLite::Database& c) -> std::optional<UIDashboardSection> {
    SQLite::Statement q(c, UIDashboardSection::Table().SelectSql() + " WHERE section_key = ? LIMIT 1");
    q.bind(1, key);
    // A missing key is a successful but empty result, which lets a caller tell it from a query
    // that failed.
    if (!q.executeStep()) return std::nullopt;
    return ReadSection(q);
  });
}

Status InsertDashboardSection(Database& db, const UIDashboardSection& s) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, UIDashboardSection::Table().InsertSql());
    BindSection(q, s);
    q.exec();
  });
}

Status SaveDashboardSection(Database& db, const UIDashboardSection& s) {
  return db.Try([&](SQLite::Database& c) {
    // Only a conflict on id turns into an update; a section_key already used under another id
    // still fails. The update keeps the row's rowid, which breaks ties in ListDashboardSections,
    // whereas a REPLACE would delete the row and insert it under a new one.
    SQLite::Statement q(c, UIDashboardSection::Table().InsertSql() +
                               " ON CONFLICT(id) DO UPDATE SET "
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
    // Points into sections, so it must not be used after the push_back below, which may move the
    // elements. The branch that uses it ends with continue before that can happen.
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
    // Works on a copy because the defaults are shared and const. If only actuators_main (order 1)
    // is stored, sensors_main (order 0) is created and returned after it; the next load sorts it
    // to the front.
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
    // A repeated id is looked up once: for a, b, a the devices a and b are read, and MapOf gets no
    // key twice.
    if (!seen.insert(id).second) continue;
    auto device = FindDevice(db, id);
    if (!device) {
      // A missing device is recognised by its message alone, so this text must stay equal to the
      // one FindDevice reports. If they drifted apart, a single unknown id would fail the whole
      // snapshot.
      if (device.error().Message() == "record not found") continue;
      return device.error();
    }
    out.emplace_back(id, device->ToJson());
  }
  return MapOf(std::move(out));
}

bool IsProgramRunning(Database& db) {
  // The return type is spelled out because the two return statements need not have the same type.
  // No plan gives an empty text, which is not "running" and so ends as false, the same as a failed
  // query.
  auto status = db.Try([](SQLite::Database& c) -> std::string {
    SQLite::Statement q(c, "SELECT status FROM active_plans ORDER BY rowid LIMIT 1");
    if (!q.executeStep()) return "";
    return ReadText(q.getColumn(0));
  });
  // ok() has to come first, since a failed result holds no text to compare.
  return status.ok() && *status == "running";
}

}  // namespace vm::db
