#include "backup/row_insert.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <optional>
#include <utility>

#include "backup/backup_service.h"

namespace vm::backup {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The literal after DEFAULT in a column declaration: a quoted text, a number or NULL.
std::optional<db::SqlValue> DeclaredLiteral(const std::string& decl) {
  const std::string lower = Lower(decl);
  const size_t at = lower.find(" default ");
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + 9;
  while (i < decl.size() && decl[i] == ' ') ++i;
  if (i < decl.size() && decl[i] == '\'') {
    std::string text;
    for (++i; i < decl.size(); ++i) {
      if (decl[i] == '\'') {
        if (i + 1 < decl.size() && decl[i + 1] == '\'') {
          text += '\'';
          ++i;
          continue;
        }
        break;
      }
      text += decl[i];
    }
    return db::SqlValue(std::move(text));
  }
  size_t end = i;
  while (end < decl.size() && decl[end] != ' ') ++end;
  const std::string token = decl.substr(i, end - i);
  if (Lower(token) == "null" || token.empty()) return db::SqlValue(nullptr);
  if (token.find_first_of(".eE") != std::string::npos) return db::SqlValue(std::stod(token));
  return db::SqlValue(static_cast<int64_t>(std::stoll(token)));
}

// Binds without a copy: the values stay in the inserter's queue (or its defaults) until the
// statement has run, and the statement lets go of them at once after.
void BindHeld(SQLite::Statement& q, int index, const db::SqlValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          q.bind(index);
        } else if constexpr (std::is_same_v<T, std::string>) {
          q.bindNoCopy(index, x);
        } else {
          q.bind(index, x);
        }
      },
      v);
}

bool IsZeroId(const db::SqlValue& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return true;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i == 0;
  if (const auto* d = std::get_if<double>(&v)) return *d == 0;
  return false;
}

}  // namespace

db::SqlValue ColumnDefault(const db::ColumnDecl& column, const std::string& restoreTime) {
  if (column.autoIncrement) return nullptr;  // NULL makes the database assign the next id
  const std::string decl = Lower(column.decl);
  const bool isTime = decl.starts_with("datetime");
  if (isTime && (column.name == "created_at" || column.name == "updated_at")) return restoreTime;
  if (auto literal = DeclaredLiteral(column.decl)) return *literal;
  if (decl.find("not null") == std::string::npos) return nullptr;
  // A required column without a declared default takes the empty value of its kind, as a store
  // writing a record with that field unset would.
  if (isTime) return restoreTime;
  if (decl.find("int") != std::string::npos || decl.starts_with("numeric")) return int64_t{0};
  if (decl.starts_with("real")) return 0.0;
  return std::string();
}

RowInserter::RowInserter(SQLite::Database& conn, const db::TableSpec& table, std::string restoreTime)
    : conn_(conn), table_(table) {
  defaults_.reserve(table.columns.size());
  for (const auto& c : table.columns) defaults_.push_back(ColumnDefault(c, restoreTime));
  order_.resize(table.columns.size());
  std::iota(order_.begin(), order_.end(), 0);
  std::sort(order_.begin(), order_.end(), [&](int a, int b) { return table.columns[a].name < table.columns[b].name; });
  for (int i : order_) names_.push_back(table.columns[i].name);
  queued_.reserve(static_cast<size_t>(kRestoreBatchRows) * table.columns.size());
  carried_.reserve(queued_.capacity());
}

RowInserter::~RowInserter() = default;

std::string RowInserter::InsertSql(int rows) const {
  std::string cols, one = "(";
  for (size_t i = 0; i < table_.columns.size(); ++i) {
    cols += (i == 0 ? "\"" : ", \"") + table_.columns[i].name + "\"";
    one += i == 0 ? "?" : ", ?";
  }
  one += ")";
  std::string sql = "INSERT INTO \"" + table_.name + "\" (" + cols + ") VALUES ";
  sql.reserve(sql.size() + static_cast<size_t>(rows) * (one.size() + 2));
  for (int r = 0; r < rows; ++r) sql += (r == 0 ? "" : ", ") + one;
  return sql;
}

int RowInserter::ColumnOf(size_t position, std::string_view name) {
  // The rows of one table come from one decoder, so a column is mostly where it was in the last row.
  if (position < hint_.size() && hint_[position] >= 0 &&
      table_.columns[static_cast<size_t>(hint_[position])].name == name)
    return hint_[position];
  auto it = std::lower_bound(names_.begin(), names_.end(), name);
  if (it == names_.end() || *it != name) return -1;
  const int column = order_[static_cast<size_t>(it - names_.begin())];
  if (position >= hint_.size()) hint_.resize(position + 1, -1);
  hint_[position] = column;
  return column;
}

Status RowInserter::Add(RowValues row) {
  const size_t width = table_.columns.size();
  const size_t base = queued_.size();
  queued_.resize(base + width);
  carried_.resize(base + width, 0);
  for (size_t position = 0; position < row.size(); ++position) {
    auto& [name, value] = row[position];
    const int column = ColumnOf(position, name);
    if (column < 0) {
      queued_.resize(base);
      carried_.resize(base);
      return Error("table " + table_.name + " has no column " + std::string(name));
    }
    // An id of 0 is no id: the database assigns one, as it does for an absent one.
    if (table_.columns[static_cast<size_t>(column)].autoIncrement && IsZeroId(value)) continue;
    queued_[base + static_cast<size_t>(column)] = std::move(value);
    carried_[base + static_cast<size_t>(column)] = 1;
  }
  if (++rows_ == kRestoreBatchRows) return Flush();
  return Status::Ok();
}

Status RowInserter::Flush() {
  if (rows_ == 0) return Status::Ok();
  const size_t width = table_.columns.size();
  std::unique_ptr<SQLite::Statement> partial;
  SQLite::Statement* q = nullptr;
  Status result = Status::Ok();
  try {
    if (rows_ == kRestoreBatchRows) {
      if (!full_) full_ = std::make_unique<SQLite::Statement>(conn_, InsertSql(kRestoreBatchRows));
      q = full_.get();
    } else {
      partial = std::make_unique<SQLite::Statement>(conn_, InsertSql(rows_));
      q = partial.get();
    }
    // A column the row left out is bound its default where it is held, not a copy per row.
    for (size_t i = 0; i < queued_.size(); ++i)
      BindHeld(*q, static_cast<int>(i) + 1, carried_[i] ? queued_[i] : defaults_[i % width]);
    q->exec();
    ++statements_;
  } catch (const SQLite::Exception& e) {
    result = Error(e.what());
  }
  if (q != nullptr) {
    // The statement must not keep the queue's texts once the queue is cleared.
    q->tryReset();  // answers the failed step's code again, which is already reported
    try {
      q->clearBindings();
    } catch (const SQLite::Exception&) {
    }
  }
  queued_.clear();
  carried_.clear();
  rows_ = 0;
  return result;
}

}  // namespace vm::backup
