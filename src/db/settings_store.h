#pragma once
// The settings seam of the core services over the "system_settings" table.
#include <string>
#include <vector>

#include "core/time_service.h"

namespace vm::db {

class Database;

class SqliteSettingsStore final : public SettingsStore {
 public:
  // `db` must outlive the store.
  explicit SqliteSettingsStore(Database& db) : db_(db) {}

  Result<std::vector<SettingRow>> ListCategory(const std::string& category) override;
  Status Save(const SettingRow& row) override;

 private:
  Database& db_;
};

}  // namespace vm::db
