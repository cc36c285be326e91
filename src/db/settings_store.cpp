/*
 * Gives the core services access to the settings table in their own row type. Listing a category
 * runs its own query, while saving copies the row into a SystemSetting and uses the repository's
 * upsert.
 */
#include "db/settings_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/settings_repo.h"
#include "db/sql_values.h"

namespace vm::db {

Result<std::vector<SettingRow>> SqliteSettingsStore::ListCategory(const std::string& category) {
  return db_.Try([&](SQLite::Database& c) {
    // The column order must match the member order used to build SettingRow below. A category
    // without rows gives an empty vector, not an error.
    SQLite::Statement q(c,
                        "SELECT key, value, category, data_type, description, updated_at FROM system_settings "
                        "WHERE category = ? ORDER BY rowid");
    q.bind(1, category);
    std::vector<SettingRow> out;
    while (q.executeStep()) {
      out.push_back(SettingRow{ReadText(q.getColumn(0)), ReadText(q.getColumn(1)), ReadText(q.getColumn(2)),
                               ReadText(q.getColumn(3)), ReadText(q.getColumn(4)), ReadTime(q.getColumn(5))});
    }
    return out;
  });
}

Status SqliteSettingsStore::Save(const SettingRow& row) {
  SystemSetting s;
  s.Key = row.key;
  s.Value = row.value;
  s.Category = row.category;
  s.DataType = row.dataType;
  s.Description = row.description;
  // The time comes from the caller; nothing here replaces it with the current one.
  s.UpdatedAt = row.updatedAt;
  return SaveSystemSetting(db_, s);
}

}  // namespace vm::db
