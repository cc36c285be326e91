#include "backup/backup_tables.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <optional>

#include "db/field_table.h"
#include "db/flow_store.h"
#include "db/nutrient_store.h"

namespace vm::backup {
namespace {

using db::CustomField;
using db::Field;
using db::FieldTable;

// How a table's rows are chosen and keyed.
struct RowRules {
  bool softDelete = false;    // rows whose deleted_at is set are not exported
  std::string_view autoId{};  // an auto-increment id column: absent or 0 leaves it to the database
};

// A JSON column that the record keeps as its text and its JSON form nests: a nested value is kept
// as its JSON text; the file's null is left to the column default like any absent member.
template <class R, std::string R::*M>
CustomField<R> JsonTextField() {
  return {
      [](const R& r) -> json::Value {
        if ((r.*M).empty()) return nullptr;
        auto v = json::TryParse(r.*M);
        return v ? std::move(*v) : json::Value();
      },
      [](R& r, const json::Value& v, std::string_view) -> Status {
        r.*M = v.is_null() ? std::string() : json::Dump(v);
        return Status::Ok();
      },
      [](const R& r) -> std::optional<std::string> {
        if ((r.*M).empty()) return std::nullopt;
        return r.*M;
      },
      [](R& r, const SQLite::Column& c) -> Status {
        r.*M = db::ReadText(c);
        return Status::Ok();
      },
  };
}

// The rows of a record described by a field table: read with the table's columns, written by the
// record's own JSON form, decoded by the table's decoder.
template <class R, class ToJson>
BackupTable FieldTableRows(std::string_view key, const FieldTable<R>& table, ToJson toJson, RowRules rules = {}) {
  BackupTable t;
  t.key = key;
  t.table = table.Table();
  t.exportRows = [&table, toJson, rules](SQLite::Database& c) -> Result<json::Value> {
    try {
      SQLite::Statement q(c, "SELECT " + table.Columns() + " FROM " + std::string(table.Table()) +
                                 (rules.softDelete ? " WHERE deleted_at IS NULL" : ""));
      json::Value out = json::Value::array();
      while (q.executeStep()) {
        R r;
        if (Status st = table.Read(q, r); !st) return st.error();
        out.push_back(toJson(r));
      }
      return out;
    } catch (const SQLite::Exception& e) {
      return Error(e.what());
    }
  };
  t.decodeRow = [&table, rules](const json::Value& row) -> Result<RowValues> {
    R r;
    if (Status st = table.Decode(row, r); !st) return st.error();
    RowValues values = table.Values(r, &row);
    if (!rules.autoId.empty()) {
      std::erase_if(values, [&](const auto& v) {
        return v.first == rules.autoId && std::holds_alternative<int64_t>(v.second) && std::get<int64_t>(v.second) == 0;
      });
    }
    return values;
  };
  return t;
}

template <class R>
json::Value OwnJson(const R& r) {
  return r.ToJson();
}

// --- flows ---

const FieldTable<db::Flow>& FlowTable() {
  using F = db::Flow;
  static const FieldTable<F> t("Flow", "flows",
                               {
                                   {"id", "id", &F::ID},
                                   {"name", "name", &F::Name},
                                   {"description", "description", &F::Description},
                                   {"mode", "mode", &F::Mode},
                                   {"nodes", "nodes", JsonTextField<F, &F::NodesJSON>()},
                                   {"edges", "edges", JsonTextField<F, &F::EdgesJSON>()},
                                   {"variables", "variables", JsonTextField<F, &F::VariablesJSON>()},
                                   {"zones", "zones", JsonTextField<F, &F::ZonesJSON>()},
                                   {"validationStatus", "validation_status", &F::ValidationStatus},
                                   {"isActive", "is_active", &F::IsActive},
                                   {"timeoutSec", "timeout_sec", &F::TimeoutSec},
                                   {"onTimeout", "on_timeout", &F::OnTimeout},
                                   {"createdAt", "created_at", &F::CreatedAt},
                                   {"updatedAt", "updated_at", &F::UpdatedAt},
                                   {"deletedAt", "deleted_at", &F::DeletedAt},
                               });
  return t;
}

std::vector<BackupTable> BuildTables() {
  std::vector<BackupTable> out;
  out.push_back(FieldTableRows("flows", FlowTable(), OwnJson<db::Flow>, {.softDelete = true}));
  out.push_back(FieldTableRows("fertilizers", db::Fertilizer::Table(), OwnJson<db::Fertilizer>));
  return out;
}

}  // namespace

const std::vector<BackupTable>& BackupTables() {
  static const std::vector<BackupTable> tables = BuildTables();
  return tables;
}

const BackupTable* FindBackupTable(std::string_view key) {
  for (const auto& t : BackupTables())
    if (t.key == key) return &t;
  return nullptr;
}

}  // namespace vm::backup
