/*
 * Serves the device template catalog and keeps custom templates as JSON files on disk. Read
 * requests answer from the template manager's loaded catalog, or from two fixed catalog files. A
 * save checks the body, settles the id, writes the file under the manager's custom root and then
 * reloads the manager; a delete removes the file and reloads likewise. The handlers hold no lock,
 * so saving relies on a file replacement that a concurrent reload cannot see half done.
 */
#include "inventory/device_template_api.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/json_indent.h"
#include "core/log.h"
#include "hardware/template_manager.h"

namespace vm::inventory {
namespace fs = std::filesystem;

namespace {

// Copies each template's JSON into the list and dereferences without a test, so the vector must
// hold no null entry. An empty vector gives [] and not null.
json::Value ToArray(const std::vector<hardware::TemplatePtr>& entries) {
  json::Value list = json::Value::array();
  for (const auto& e : entries) list.push_back(*e);
  return list;
}

// A built-in catalog file of the template builder: the compiled-in copy, else the working
// directory's.
http::Response ServeCatalogFile(const DeviceController& c, const std::string& name) {
  // Stays empty until one source has been read in full. A local file that is missing, unreadable
  // or empty (streaming zero characters sets the fail bit) therefore ends in 404, while text that
  // was read but does not parse ends in 500.
  std::optional<std::string> text;
  if (c.ConfigFS) text = c.ConfigFS->Read("config/" + name);
  if (!text) {
    const fs::path local = fs::path(".") / "config" / name;
    std::error_code ec;
    if (fs::is_regular_file(local, ec)) {
      std::ifstream in(local, std::ios::binary);
      std::ostringstream ss;
      if (in && (ss << in.rdbuf())) text = ss.str();
    }
  }
  if (!text) return http::FailReply(404, name + " not found");
  auto parsed = json::TryParse(*text);
  if (!parsed) return http::FailReply(500, "Failed to parse " + name);
  return http::Response::Json(200, http::Ok(std::move(*parsed)));
}

// Accepts the null pointer of an absent member, so callers can pass a look-up result directly.
// Blanks are not trimmed: " " counts as text.
bool IsNonEmptyText(const json::Value* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// Writes `content` to `file` through a temporary file in the same folder, so that a reload
// running at the same time reads either the old file or the new one.
bool WriteReplacing(const fs::path& file, const std::string& content) {
  // The counter, shared by all threads, tells apart the temporary names of one process; the random
  // number does so between processes. Staying in the target's folder keeps the later rename within
  // one file system.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const fs::path tmp = file.parent_path() / ("." + file.filename().string() + ".tmp-" + std::to_string(rng()) + "-" +
                                             std::to_string(counter++));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    // Forces buffered bytes out before the stream is tested. Left to the destructor, a full disk
    // would go unnoticed and a truncated file would replace the good one.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  // Replaces an existing file of that name in one step. The stream was closed at the end of the
  // block above, and on failure the old file is still in place and only the temporary one is
  // removed.
  fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code rmEc;
    fs::remove(tmp, rmEc);
    return false;
  }
  return true;
}

}  // namespace

// Separators are only remembered, and written when the next letter or digit arrives, which is what
// collapses runs and drops both ends: "Soil Moisture (v2)" gives "soil_moisture_v2". Case changes
// do not split words, so "SoilMoisture" gives "soilmoisture". A name without usable characters
// gives an empty string.
std::string ToSnakeCase(std::string_view name) {
  std::string out;
  bool pendingSep = false;
  auto emit = [&](char c) {
    if (pendingSep && !out.empty()) out += '_';
    pendingSep = false;
    out += c;
  };
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      emit(static_cast<char>(c - 'A' + 'a'));
      ++i;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      emit(static_cast<char>(c));
      ++i;
    } else if (name.substr(i, 2) == "\xC4\xB0") {  // LATIN CAPITAL LETTER I WITH DOT ABOVE lowers to "i"
      emit('i');
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN lowers to "k"
      emit('k');
      i += 3;
    } else {
      // Every other character (any other letter lowers to a non-ASCII one) separates words.
      pendingSep = true;
      // Moves on by one byte, not one character. The two bytes of "é" set the same flag twice, so
      // "Café 1" still becomes "caf_1".
      ++i;
    }
  }
  return out;
}

http::Response ListDeviceTemplates(DeviceController& c, http::Request&) {
  return http::Response::Json(200, http::Ok(ToArray(c.Templates.GetDeviceTemplates())));
}

http::Response GetDeviceTemplate(DeviceController& c, http::Request& req) {
  const std::string id = req.Param("id");
  auto t = c.Templates.GetDeviceTemplate(id);
  if (!t) return http::FailReply(404, "Template not found: " + id);
  return http::Response::Json(200, http::Ok(*t));
}

http::Response GetTemplateUnits(DeviceController& c, http::Request&) {
  json::Value list = json::Value::array();
  for (auto& u : c.Templates.GetAllUnits()) list.push_back(std::move(u));
  return http::Response::Json(200, http::Ok(std::move(list)));
}

http::Response GetCommandSchema(DeviceController& c, http::Request&) {
  return ServeCatalogFile(c, "command_schema.json");
}

http::Response GetRolesCatalog(DeviceController& c, http::Request&) {
  return ServeCatalogFile(c, "roles_catalog.json");
}

http::Response SaveCustomTemplate(DeviceController& c, http::Request& req) {
  auto body = http::BindJson(req, nullptr);
  if (!body || !body->is_object()) return http::FailReply(400, "Invalid JSON body");
  if (!IsNonEmptyText(json::Member(*body, "name"))) return http::FailReply(400, "Field 'name' is required");
  // Copied out: setting members below rebuilds the object.
  const json::Value* categoryMember = json::Member(*body, "category");
  const std::string category =
      categoryMember && categoryMember->is_string() ? categoryMember->get<std::string>() : std::string();
  // The match is exact, so "sensor" is refused; the value also picks the folder further down.
  if (category != "SENSOR" && category != "ACTUATOR")
    return http::FailReply(400, "Field 'category' must be SENSOR or ACTUATOR");
  // Only absence and null are refused here and for 'commands'; an empty object passes.
  if (const json::Value* hw = json::Member(*body, "hardware"); !hw || hw->is_null())
    return http::FailReply(400, "Field 'hardware' is required");
  if (const json::Value* cmds = json::Member(*body, "commands"); !cmds || cmds->is_null())
    return http::FailReply(400, "Field 'commands' is required");

  std::string id;
  // A given id is kept as sent, without snake-casing. An empty or non-string id counts as not
  // given and is overwritten by the one derived from the name.
  if (const json::Value* given = json::Member(*body, "id"); IsNonEmptyText(given)) {
    id = given->get<std::string>();
  } else {
    id = ToSnakeCase((*body)["name"].get<std::string>());
    json::MapSet(*body, "id", id);
  }
  // Covers given and derived ids alike, before the id becomes part of a file name.
  if (!hardware::IsValidTemplateId(id))
    return http::FailReply(400, "Invalid template id '" + id + "': only ASCII letters, digits and '_' are allowed");

  // Set after the client's members were read, so values sent for these two keys do not survive.
  json::MapSet(*body, "schemaVersion", 2);
  json::MapSet(*body, "driverId", "UNIVERSAL_DRIVER");

  const fs::path& root = c.Templates.CustomRoot();
  const fs::path folder = root / "devices" / (category == "SENSOR" ? "sensors" : "actuators");
  // Tested before the folder is created, so a refused path leaves nothing behind on disk.
  if (!hardware::PathInside(root, folder)) {
    log::Warn("Custom template folder leaves the custom templates folder", {{"dir", folder.string()}});
    return http::FailReply(500, "Failed to create directory");
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    log::Error("Failed to create custom template directory", {{"dir", folder.string()}, {"error", ec.message()}});
    return http::FailReply(500, "Failed to create directory");
  }

  std::string content;
  try {
    // Serialized completely in memory first; a failure here leaves an existing template file
    // untouched.
    content = json::Indent(json::Dump(*body), "    ");
  } catch (const json::EncodeError& e) {
    log::Error("Failed to serialize custom template", {{"id", id}, {"error", e.what()}});
    return http::FailReply(500, "Failed to serialize template");
  }

  const fs::path file = folder / (id + ".json");
  if (!hardware::PathInside(root, file)) {
    log::Warn("Custom template file leaves the custom templates folder", {{"file", file.string()}});
    return http::FailReply(500, "Failed to write template file");
  }
  if (!WriteReplacing(file, content)) {
    log::Error("Failed to write custom template", {{"file", file.string()}});
    return http::FailReply(500, "Failed to write template file");
  }

  // Without this reload the manager would go on answering from the catalog it loaded before the
  // save.
  c.Templates.LoadCustomDeviceTemplates(root);
  json::Value data = json::Value::object();
  data["id"] = id;
  data["path"] = file.string();
  return http::Response::Json(200, http::Ok(std::move(data)));
}

http::Response DeleteCustomTemplate(DeviceController& c, http::Request& req) {
  static const std::string kNotFound = "Custom template not found (system templates cannot be deleted)";
  const std::string id = req.Param("id");
  // Checked before the id enters a path, and answered like an unknown template.
  if (!hardware::IsValidTemplateId(id)) return http::FailReply(404, kNotFound);

  const fs::path& root = c.Templates.CustomRoot();
  // The request carries no category, so both folders are tried; the first file found ends the
  // search.
  for (const char* sub : {"sensors", "actuators"}) {
    const fs::path file = root / "devices" / sub / (id + ".json");
    std::error_code ec;
    // A failed check also reads as absent and moves on to the next folder.
    if (!fs::exists(file, ec)) continue;
    if (!hardware::PathInside(root, file)) {
      log::Warn("Custom template file leaves the custom templates folder", {{"file", file.string()}});
      return http::FailReply(500, "Failed to delete template");
    }
    // False with a clear error code means the file vanished after the check above; that is
    // reported as a failure too.
    if (!fs::remove(file, ec) || ec) {
      log::Error("Failed to delete custom template", {{"file", file.string()}, {"error", ec.message()}});
      return http::FailReply(500, "Failed to delete template");
    }
    c.Templates.LoadCustomDeviceTemplates(root);
    json::Value answer = json::Value::object();
    answer["success"] = true;
    return http::Response::Json(200, answer);
  }
  return http::FailReply(404, kNotFound);
}

}  // namespace vm::inventory
