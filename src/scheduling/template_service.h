#pragma once
// The program templates: creation, listing and reading with their run statistics, partial update,
// soft delete with a rename, restore, permanent delete and deep copy. The service holds no state
// of its own and takes no lock; every operation works on the database handle it was given.
//
//   scheduling::TemplateService templates(db);
//   auto t = templates.GetTemplate(id);        // live only, windows unpacked, statistics filled
//   auto u = templates.UpdateTemplate(id, json::Map({{"name", "Tomatoes"}}));
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/template_store.h"

namespace vm::db {
class Database;
}

namespace vm::scheduling {

inline constexpr std::string_view kTemplateExists = "template with this name or ID already exists";
inline constexpr std::string_view kTemplateNameEmpty = "template name cannot be empty";
inline constexpr std::string_view kTemplateNameTaken = "template with this name already exists";
inline constexpr std::string_view kSourceTemplateNotFound = "source template not found";

// A stored time as the statistics and older rows hold it; nullopt for nothing, an empty text, the
// zero time of the year 1, or a text that reads with none of the accepted layouts as a year after
// 1970. Accepted, in order: "T" or a space between date and time, optional fractional seconds, and
// "Z", a numeric offset ("+02:00") or no zone (UTC).
std::optional<db::Time> parseSQLiteTime(std::optional<std::string_view> text);

class TemplateService {
 public:
  explicit TemplateService(db::Database& db) : db_(db) {}

  // Writes the record's windows (when it has any) and minimum cycle interval into its
  // configuration document, keeping whatever else the document held.
  static void Pack(db::Template& t);
  // Fills the record's windows, and its minimum cycle interval when that is 0, from its
  // configuration. A document that does not decode changes nothing.
  static void Unpack(db::Template& t);

  // Stores a new template, given a fresh id when it has none; on success `t` is the stored record
  // (packed, stamped, with the column default for a minimum cycle interval of 0).
  // A copy of a window with new ids for it, its triggers and their condition groups; its fallback
  // references follow its own triggers and keep ids of other windows' triggers.
  static db::TemplateSlot CopyWindow(const db::TemplateSlot& source);

  Status CreateTemplate(db::Template& t);
  Result<std::vector<db::Template>> GetTemplates(bool deleted);
  Result<db::Template> GetTemplate(const std::string& id);
  // `changes` is a JSON object of key to new value; see UpdateTemplateColumns for the keys.
  // "timeSlots" is decoded as a list of windows and packed into the configuration; a value that is
  // not one fails with the decoder's text and nothing is written.
  Result<db::Template> UpdateTemplate(const std::string& id, const json::Value& changes);
  Status DeleteTemplate(const std::string& id);
  Status RestoreTemplate(const std::string& id, const std::string& newName);
  Status HardDeleteTemplate(const std::string& id);
  // A deep copy under a new name: new ids for the copy, its windows, triggers and condition
  // groups; the fallback references of each window follow its own triggers.
  Result<db::Template> DuplicateTemplate(const std::string& sourceId, const std::string& newName);

 private:
  db::Database& db_;
};

}  // namespace vm::scheduling
