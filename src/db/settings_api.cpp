/*
 * Serves the HTTP requests that list and change measurement standards and system settings. Both
 * updates decode the body into a record, look up the stored row by the key it names, lay the
 * accepted members over that row and save it whole, so columns the request does not govern
 * survive. A standard must already exist, while a setting is created on demand. Failures become
 * error replies at the step where they occur, and a successful update answers with the row as
 * saved.
 */
#include "db/settings_api.h"

#include "db/database.h"
#include "db/settings_repo.h"

namespace vm::db {

http::Response GetMeasurementStandards(Database& db, http::Request&) {
  auto rows = ListMeasurementStandards(db);
  if (!rows) return http::ErrorReply(500, "Failed to fetch standards");
  // Starting from an explicit array makes an empty table answer with an empty list.
  json::Value list = json::Value::array();
  for (const auto& s : *rows) list.push_back(s.ToJson());
  return http::Response::Json(200, http::Ok(std::move(list)));
}

http::Response UpdateMeasurementStandard(Database& db, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::ErrorReply(400, err);
  auto in = MeasurementStandard::FromJson(*body);
  if (!in) return http::ErrorReply(400, in.error().Message());

  auto found = FindMeasurementStandard(db, in->Category);
  // A lookup that fails and a category that has no row give the same 404.
  if (!found || !found->has_value()) return http::ErrorReply(404, "Standard category not found");

  // Only the display settings change here; the category and its base unit are fixed. A member the
  // body leaves out is reset (empty unit, 0 decimals, not automatic).
  MeasurementStandard row = **found;
  row.DisplayUnit = in->DisplayUnit;
  row.Precision = in->Precision;
  row.IsAuto = in->IsAuto;
  row.UpdatedAt = Now();
  if (!SaveMeasurementStandard(db, row)) return http::ErrorReply(500, "Failed to update standard");
  return http::Response::Json(200, http::Ok(row.ToJson()));
}

http::Response GetSystemSettings(Database& db, http::Request&) {
  auto rows = ListSystemSettings(db);
  if (!rows) return http::ErrorReply(500, "Failed to fetch system settings");
  json::Value list = json::Value::array();
  for (const auto& s : *rows) list.push_back(s.ToJson());
  return http::Response::Json(200, http::Ok(std::move(list)));
}

http::Response UpdateSystemSetting(Database& db, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::ErrorReply(400, err);
  auto in = SystemSetting::FromJson(*body);
  if (!in) return http::ErrorReply(400, in.error().Message());

  // Any key may be created; a new row starts empty apart from its key.
  auto found = FindSystemSetting(db, in->Key);
  if (!found) return http::ErrorReply(500, "Failed to fetch or create setting");
  SystemSetting row;
  // The outer layer tells whether the lookup worked, the inner one whether a row exists; hence the
  // double dereference.
  if (found->has_value()) {
    row = **found;
  } else {
    row.Key = in->Key;
    row.UpdatedAt = Now();
    if (!InsertSystemSetting(db, row)) {
      // Another request may have created the row in the meantime.
      auto again = FindSystemSetting(db, in->Key);
      if (!again || !again->has_value()) return http::ErrorReply(500, "Failed to fetch or create setting");
      row = **again;
    }
  }

  // The value is replaced even by an empty one, while empty describing members keep what is
  // stored. A body with key "ui.show_welcome" and value "false" leaves category "UI" and type
  // "bool" as they were.
  row.Value = in->Value;
  if (!in->Category.empty()) row.Category = in->Category;
  if (!in->DataType.empty()) row.DataType = in->DataType;
  if (!in->Description.empty()) row.Description = in->Description;
  row.UpdatedAt = Now();
  if (!SaveSystemSetting(db, row)) return http::ErrorReply(500, "Failed to update setting");
  return http::Response::Json(200, http::Ok(row.ToJson()));
}

}  // namespace vm::db
