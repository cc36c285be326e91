/*
 * Loads the template catalogs from a file tree or from disk and answers look-ups in them. A loader
 * holds writeMu_ for its whole run, reads and parses with mu_ free, and takes mu_ exclusively just
 * to publish the result, so look-ups are not held up by file access. Look-ups take mu_ shared and
 * hand out shared pointers that outlive a reload. Built-in device templates have to be loaded
 * before custom ones, because the custom load replaces an entry of the same id while the built-in
 * load appends.
 */
#include "hardware/template_manager.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "core/log.h"

namespace vm::hardware {
namespace fs = std::filesystem;

namespace {

// Catalog files: plain files whose name is longer than ".json" alone and ends in it.
bool IsCatalogFile(const FsEntry& e) { return !e.isDir && e.name.size() > 4 && e.name.ends_with(".json"); }

std::string JoinDir(std::string_view dir, std::string_view name) {
  // An empty directory gives the bare name, with no leading slash. The disk loaders need this, as
  // they root a DiskFS at the catalog folder and pass "" as the directory.
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

std::string KindName(const json::Value& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_null()) return "null";
  return "object";
}

// Parses one catalog file as a JSON object; answers nullopt and the decoder's text otherwise.
std::optional<json::Value> ParseObject(std::string_view text, std::string& error) {
  auto v = json::TryParse(text, &error);
  if (!v) return std::nullopt;
  if (!v->is_object()) {
    // A file holding [1] is valid JSON but is refused here with "cannot decode array as a template
    // object".
    error = "cannot decode " + KindName(*v) + " as a template object";
    return std::nullopt;
  }
  return v;
}

// The member `key` when it is a non-empty text; empty otherwise.
std::string NonEmptyText(const json::Value& obj, std::string_view key) {
  // A missing member, one of another type and an empty text look the same to the callers, who
  // refuse all three with a single empty() test.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Exact, case-sensitive comparison. An id that is not a text matches nothing, not even its decimal
// form.
bool IdEquals(const json::Value& t, std::string_view id) {
  auto it = t.find("id");
  return it != t.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Truncates toward zero, clamped to the int range.
int TruncToInt(double d) {
  // NaN has to be caught first: clamp would let it through, and converting it to int is undefined.
  // The clamp below makes the cast valid for other values, infinities included; 1e12 becomes the
  // largest int.
  if (std::isnan(d)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<int>::max());
  return static_cast<int>(std::clamp(std::trunc(d), lo, hi));
}

std::optional<std::string> ReadDiskFile(const fs::path& p, std::string& error) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    error = "open " + p.string() + ": cannot be read";
    return std::nullopt;
  }
  std::ostringstream ss;
  // For an empty file this sets the fail bit of ss, not of the input stream, so an empty text is
  // returned and the JSON parser is what refuses it.
  ss << in.rdbuf();
  if (in.bad()) {
    error = "read " + p.string() + ": I/O error";
    return std::nullopt;
  }
  return ss.str();
}

std::vector<std::string> Components(const fs::path& p) {
  std::vector<std::string> out;
  // Iterating a path that ends in a separator yields an empty last component. Dropping it makes
  // "a/b/" and "a/b" compare equal.
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c.string());
  return out;
}

// Messages of the device template loader; the compiled-in catalog has its own wording.
struct DeviceLoaderTexts {
  const char* folderMissing;
  const char* readFailed;
  const char* parseFailed;
  const char* missingId;
  const char* badCategory;
};
constexpr DeviceLoaderTexts kEmbeddedDeviceTexts{
    "Embedded device folder not found, skipping", "Failed to read embedded device template",
    "Failed to parse embedded device template JSON", "Embedded device template missing 'id' field",
    "Embedded device template has invalid 'category'"};
constexpr DeviceLoaderTexts kDiskDeviceTexts{"Device template folder not found, skipping",
                                             "Failed to read device template", "Failed to parse device template JSON",
                                             "Device template missing 'id' field",
                                             "Device template has invalid 'category'"};

}  // namespace

bool IsValidTemplateId(std::string_view id) {
  if (id.empty()) return false;
  // The ranges are spelled out so that the answer does not depend on the locale. Since '.', '/'
  // and '\' are refused, an id cannot name another folder.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool PathInside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // Both paths are made absolute before they are resolved, since weakly_canonical may leave a
  // relative path relative when no part of it exists, and it would then share no leading
  // components with the root. An error in any step answers false, which callers treat as outside.
  fs::path absRoot = fs::absolute(root, ec);
  if (ec) return false;
  fs::path absPath = fs::absolute(path, ec);
  if (ec) return false;
  fs::path r = fs::weakly_canonical(absRoot, ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(absPath, ec);
  if (ec) return false;
  auto rc = Components(r);
  auto pc = Components(p);
  // Besides ruling out paths shorter than the root, this keeps the three-iterator std::equal below
  // from reading past the end of pc.
  if (pc.size() < rc.size()) return false;
  // Whole components are compared, not characters, so "/data/custom_old" is not inside
  // "/data/custom". The root counts as inside itself.
  return std::equal(rc.begin(), rc.end(), pc.begin());
}

// Reads no files: the catalogs stay empty, and look-ups find nothing, until one of the Init or
// Load methods has run.
TemplateManager::TemplateManager(fs::path customRoot, UnitNames unitNames)
    : customRoot_(std::move(customRoot)), unitNames_(std::move(unitNames)) {}

// ---- start-up ----

void TemplateManager::LoadCustomAtStartup() {
  // Counted before the custom load so that the difference gives the added templates. Overrides
  // replace in place and do not show in it: 20 built-in templates and 3 custom files with new ids
  // except for one override log custom_devices 2.
  const auto builtIn = static_cast<int64_t>(GetDeviceTemplates().size());
  std::error_code ec;
  auto st = fs::status(customRoot_, ec);
  if (ec || !fs::exists(st)) {
    log::Info("No custom templates directory found, skipping",
              {{"path", customRoot_.string()}, {"system_devices", json::Value(builtIn)}});
    return;
  }
  LoadCustomDeviceTemplates(customRoot_);
  const auto after = static_cast<int64_t>(GetDeviceTemplates().size());
  log::Info("Custom template loading complete",
            {{"system_devices", json::Value(builtIn)}, {"custom_devices", json::Value(after - builtIn)}});
}

void TemplateManager::InitTemplatesEmbedded(const FileTree& files) {
  LoadControllersEmbedded(files, "config/controllers");
  LoadDeviceTemplatesEmbedded(files, "config/devices");
  LoadExpanderDefinitionsEmbedded(files, "config/expanders");

  LoadCustomAtStartup();
}

void TemplateManager::InitTemplatesFromDisk(const fs::path& configDir) {
  LoadControllers(configDir / "controllers");
  LoadDeviceTemplates(configDir / "devices");
  // Expander definitions have no loader of their own on disk: the folder is read as a file tree.
  DiskFS disk(configDir.string());
  LoadExpanderDefinitionsEmbedded(disk, "expanders");

  LoadCustomAtStartup();
}

// ---- controller templates ----

namespace {

struct ControllerLoad {
  std::vector<std::pair<std::string, TemplatePtr>> loaded;  // key, template, in file order
};

// Shared by both controller loaders. It touches no member of the manager, so it runs without mu_;
// a file that fails is skipped and the others are still taken.
ControllerLoad ReadControllers(const FileTree& files, std::string_view dir) {
  ControllerLoad out;
  for (const auto& e : files.List(dir)) {
    if (!IsCatalogFile(e)) continue;
    auto text = files.Read(JoinDir(dir, e.name));
    if (!text) {
      log::Warn("Failed to read embedded controller template",
                {{"error", "read " + JoinDir(dir, e.name) + ": cannot be read"}, {"file", e.name}});
      continue;
    }
    std::string err;
    auto obj = ParseObject(*text, err);
    if (!obj) continue;  // not a template: passed over without a message
    // The key is copied out before the object is moved into its shared entry below.
    std::string key = NonEmptyText(*obj, "key");
    if (key.empty()) continue;
    out.loaded.emplace_back(std::move(key), std::make_shared<const json::Value>(std::move(*obj)));
  }
  return out;
}

}  // namespace

void TemplateManager::LoadControllersEmbedded(const FileTree& files, std::string_view dir) {
  // Loaders take writeMu_ first and mu_ second. Keep that order in new code, since the reverse
  // could deadlock with a running load.
  std::lock_guard write(writeMu_);
  if (!files.IsDir(dir)) {
    log::Warn("Failed to read controller templates from embed",
              {{"error", "open " + std::string(dir) + ": file does not exist"}, {"dir", std::string(dir)}});
    return;
  }
  ControllerLoad load = ReadControllers(files, dir);
  std::unique_lock lock(mu_);
  for (auto& [key, t] : load.loaded) {
    // The pointer is copied into the map before the next line moves it into the list. With two
    // files of the same key, the later one answers look-ups while the list keeps both.
    templates_[key] = t;
    controllerList_.push_back(std::move(t));
  }
  log::Info("Loaded Controller Templates",
            {{"count", json::Value(static_cast<int64_t>(controllerList_.size()))}, {"source", "embedded"}});
}

void TemplateManager::LoadControllers(const fs::path& dir) {
  std::lock_guard write(writeMu_);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    log::Warn("Failed to read controller templates directory",
              {{"error", ec ? ec.message() : "open " + dir.string() + ": not a directory"}, {"dir", dir.string()}});
    return;
  }
  DiskFS disk(dir.string());
  // The DiskFS is already rooted at the folder, so the directory passed on is empty and files are
  // read by bare name.
  ControllerLoad load = ReadControllers(disk, "");
  std::unique_lock lock(mu_);
  for (auto& [key, t] : load.loaded) {
    templates_[key] = t;
    controllerList_.push_back(std::move(t));
  }
  log::Info("Loaded Controller Templates",
            {{"count", json::Value(static_cast<int64_t>(controllerList_.size()))}, {"source", "filesystem"}});
}

TemplatePtr TemplateManager::GetControllerTemplate(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = templates_.find(key);
  // The returned pointer shares ownership, so the entry stays valid for the caller after the lock
  // is released and the map has changed.
  return it == templates_.end() ? nullptr : it->second;
}

std::vector<TemplatePtr> TemplateManager::GetControllerTemplates() const {
  std::shared_lock lock(mu_);
  return controllerList_;
}

int TemplateManager::GetControllerADCMax(std::string_view key) const {
  // The fallback for an unknown key and for an adc_max that is missing or not a number; the text
  // "4095" gives 1023, the number 4095 gives 4095.
  constexpr int kDefault = 1023;
  TemplatePtr t = GetControllerTemplate(key);
  if (!t) return kDefault;
  auto specs = t->find("electrical_specs");
  if (specs == t->end() || !specs->is_object()) return kDefault;
  auto max = specs->find("adc_max");
  if (max == specs->end() || !max->is_number()) return kDefault;
  return TruncToInt(max->get<double>());
}

UartBusPins TemplateManager::ResolveUartBusPort(std::string_view key, std::string_view portId) const {
  TemplatePtr t = GetControllerTemplate(key);
  // A default UartBusPins has both pins at -1 and found false, so this is the "not found" answer
  // throughout.
  if (!t) return {};
  auto ports = t->find("ports");
  if (ports == t->end() || !ports->is_array()) return {};
  for (const auto& port : *ports) {
    if (!port.is_object() || !IdEquals(port, portId)) continue;
    auto type = port.find("type");
    // A port with the right id but another type does not end the search; a later port of the same
    // id may still match.
    if (type == port.end() || !type->is_string() || type->get_ref<const std::string&>() != "uart_bus") continue;
    auto rx = port.find("rxPin");
    auto tx = port.find("txPin");
    // Here the search does end: the first uart_bus port with this id decides, and without two
    // numeric pins the answer is "not found", never a half-filled pair.
    if (rx == port.end() || tx == port.end() || !rx->is_number() || !tx->is_number()) return {};
    return {TruncToInt(rx->get<double>()), TruncToInt(tx->get<double>()), true};
  }
  return {};
}

// ---- device templates ----

void TemplateManager::LoadDeviceFolders(const FileTree& files, std::string_view dir, std::string_view source) {
  // Any source other than "embedded" gets the disk wording. The source affects only log messages,
  // not which files are accepted.
  const DeviceLoaderTexts& texts = source == "embedded" ? kEmbeddedDeviceTexts : kDiskDeviceTexts;
  std::vector<TemplatePtr> loaded;
  // The fixed order puts sensors before actuators in the list, and so decides which entry look-ups
  // find when both folders use the same id. A missing folder does not stop the other from loading.
  for (std::string_view sub : {"sensors", "actuators"}) {
    const std::string folder = JoinDir(dir, sub);
    if (!files.IsDir(folder)) {
      log::Debug(texts.folderMissing,
                 {{"folder", std::string(sub)}, {"error", "open " + folder + ": file does not exist"}});
      continue;
    }
    for (const auto& e : files.List(folder)) {
      if (!IsCatalogFile(e)) continue;
      auto text = files.Read(JoinDir(folder, e.name));
      if (!text) {
        log::Warn(texts.readFailed,
                  {{"error", "read " + JoinDir(folder, e.name) + ": cannot be read"}, {"file", e.name}});
        continue;
      }
      std::string err;
      auto obj = ParseObject(*text, err);
      if (!obj) {
        log::Warn(texts.parseFailed, {{"error", err}, {"file", e.name}});
        continue;
      }
      if (NonEmptyText(*obj, "id").empty()) {
        log::Warn(texts.missingId, {{"file", e.name}});
        continue;
      }
      auto cat = obj->find("category");
      // A category that is missing or not a text is treated as empty and refused below. The
      // category is not compared with the folder the file came from.
      std::string category = cat != obj->end() && cat->is_string() ? cat->get<std::string>() : "";
      if (category != "SENSOR" && category != "ACTUATOR") {
        log::Warn(texts.badCategory, {{"file", e.name}, {"category", category}});
        continue;
      }
      loaded.push_back(std::make_shared<const json::Value>(std::move(*obj)));
    }
  }
  std::unique_lock lock(mu_);
  deviceTemplates_.insert(deviceTemplates_.end(), loaded.begin(), loaded.end());
  // Rebuilt under the same exclusive lock as the insertion, so no reader can see a list and an
  // index that disagree. The count logged next is the whole list, not just this load.
  IndexDeviceTemplates();
  log::Info("Loaded Device Templates",
            {{"count", json::Value(static_cast<int64_t>(deviceTemplates_.size()))}, {"source", std::string(source)}});
}

void TemplateManager::LoadDeviceTemplatesEmbedded(const FileTree& files, std::string_view dir) {
  std::lock_guard write(writeMu_);
  LoadDeviceFolders(files, dir, "embedded");
}

void TemplateManager::LoadDeviceTemplates(const fs::path& dir) {
  std::lock_guard write(writeMu_);
  // The working directory may be the source root or a build folder beside it.
  const fs::path candidates[] = {dir, "config/devices", "../config/devices"};
  for (const auto& c : candidates) {
    std::error_code ec;
    // The first candidate that is a folder is used alone; the later ones are neither merged in nor
    // tried when it turns out to hold no valid template.
    if (!fs::is_directory(c, ec)) continue;
    log::Info("Loading device templates from filesystem", {{"path", c.string()}});
    DiskFS disk(c.string());
    LoadDeviceFolders(disk, "", "filesystem");
    return;
  }
  log::Warn("Device templates directory not found", {{"path", dir.string()}});
}

void TemplateManager::LoadCustom(const fs::path& root, int& total, int& overrides) {
  std::vector<TemplatePtr> list;
  {
    std::shared_lock lock(mu_);
    // The work is done on a copy that replaces the whole list at the end. The caller must hold
    // writeMu_ throughout, or entries another loader added in the meantime would be lost in that
    // replacement.
    list = deviceTemplates_;
  }
  // Later folders win over earlier ones. If devices/sensors and sensors both hold a new id "x",
  // the second file replaces the first, giving total 2 and overrides 1, although no built-in
  // template was involved.
  for (std::string_view sub : {"devices/sensors", "devices/actuators", "sensors", "actuators"}) {
    const fs::path dir = root / fs::path(sub);
    std::error_code ec;
    auto st = fs::status(dir, ec);
    if (!fs::exists(st)) continue;  // an absent folder is no fault
    // A folder that is a symbolic link to a place outside the root is passed over with all its
    // files.
    if (!PathInside(root, dir)) {
      log::Warn("Custom templates directory leaves the custom templates folder", {{"dir", dir.string()}});
      continue;
    }
    std::vector<std::string> names;
    if (ec || !fs::is_directory(st)) {
      log::Warn(
          "Failed to read custom templates directory",
          {{"error", ec ? ec.message() : "readdirent " + dir.string() + ": not a directory"}, {"dir", dir.string()}});
      continue;
    }
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code dirEc;
      // Each entry uses its own error code, so a failed type query does not end the walk. Such an
      // entry counts as a plain file, and a later read reports the problem.
      FsEntry e{it->path().filename().string(), it->is_directory(dirEc)};
      if (IsCatalogFile(e)) names.push_back(std::move(e.name));
    }
    // An error during the walk drops the names already gathered from this folder; templates taken
    // from earlier folders stay.
    if (ec) {
      log::Warn("Failed to read custom templates directory", {{"error", ec.message()}, {"dir", dir.string()}});
      continue;
    }
    // Directory iteration has no specified order. Sorting makes the outcome repeatable: if a.json
    // and b.json hold the same id, b.json wins.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const fs::path file = dir / name;
      // Checked for each file as well, because a link inside a permitted folder can itself point
      // outside the root.
      if (!PathInside(root, file)) {
        log::Warn("Custom template leaves the custom templates folder", {{"file", file.string()}});
        continue;
      }
      std::string err;
      auto text = ReadDiskFile(file, err);
      if (!text) {
        log::Warn("Failed to read custom template", {{"error", err}, {"file", file.string()}});
        continue;
      }
      auto obj = ParseObject(*text, err);
      if (!obj) {
        log::Warn("Failed to parse custom template JSON", {{"error", err}, {"file", file.string()}});
        continue;
      }
      const std::string id = NonEmptyText(*obj, "id");
      if (id.empty()) {
        log::Warn("Custom template missing 'id' field", {{"file", file.string()}});
        continue;
      }
      // The mark is set before the object becomes a shared constant entry, since it cannot be
      // changed afterwards.
      json::MapSet(*obj, "_isCustom", true);
      auto entry = std::make_shared<const json::Value>(std::move(*obj));
      // Replaces the first entry with this id, which is also the one IndexDeviceTemplates keeps,
      // so look-ups by id get the custom template.
      auto found = std::find_if(list.begin(), list.end(), [&](const TemplatePtr& t) { return IdEquals(*t, id); });
      if (found != list.end()) {
        *found = std::move(entry);
        log::Info("Custom template overrides system template", {{"id", id}});
        ++overrides;
      } else {
        list.push_back(std::move(entry));
        log::Info("Custom template loaded", {{"id", id}, {"file", file.string()}});
      }
      ++total;
    }
  }
  // Only the swap and the index rebuild need the exclusive lock. Lists handed out earlier still
  // hold the old entries and stay usable.
  std::unique_lock lock(mu_);
  deviceTemplates_ = std::move(list);
  IndexDeviceTemplates();
}

void TemplateManager::LoadCustomDeviceTemplates(const fs::path& root) {
  std::lock_guard write(writeMu_);
  int total = 0;
  int overrides = 0;
  LoadCustom(root, total, overrides);
  if (total >= 1)
    log::Info("Custom templates loaded", {{"total", json::Value(total)}, {"overrides", json::Value(overrides)}});
}

void TemplateManager::IndexDeviceTemplates() {
  // Rebuilt from nothing because a custom load replaces list entries in place; emplace alone would
  // leave the old pointers under their ids.
  deviceIndex_.clear();
  for (const auto& t : deviceTemplates_) {
    auto it = t->find("id");
    if (it != t->end() && it->is_string()) deviceIndex_.emplace(it->get<std::string>(), t);  // the first one stays
  }
}

TemplatePtr TemplateManager::GetDeviceTemplate(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = deviceIndex_.find(id);
  return it == deviceIndex_.end() ? nullptr : it->second;
}

std::vector<TemplatePtr> TemplateManager::GetDeviceTemplates() const {
  std::shared_lock lock(mu_);
  // Copies the pointers, not the JSON, so a snapshot is cheap even when the templates are large.
  return deviceTemplates_;
}

std::vector<std::string> TemplateManager::GetAllUnits() const {
  // The set provides both the ascending byte order and the removal of duplicates: displayUnits
  // ["F", "C"] in a role and units ["C"] in uiConfig give C, F.
  std::set<std::string> units;
  if (unitNames_)
    for (auto& u : unitNames_()) units.insert(std::move(u));
  auto addTexts = [&units](const json::Value& obj, std::string_view key) {
    auto list = obj.find(key);
    if (list == obj.end() || !list->is_array()) return;
    for (const auto& u : *list)
      if (u.is_string()) units.insert(u.get<std::string>());
  };
  // Walks a snapshot, so mu_ is not held during the loop, nor while the unitNames_ callback runs
  // above.
  for (const auto& t : GetDeviceTemplates()) {
    auto roles = t->find("roles");
    if (roles != t->end() && roles->is_object())
      for (const auto& role : *roles)
        if (role.is_object()) addTexts(role, "displayUnits");
    auto ui = t->find("uiConfig");
    if (ui != t->end() && ui->is_object()) addTexts(*ui, "units");
  }
  return {units.begin(), units.end()};
}

// ---- expander definitions ----

void TemplateManager::LoadExpanderDefinitionsEmbedded(const FileTree& files, std::string_view dir) {
  std::lock_guard write(writeMu_);
  if (!files.IsDir(dir)) {
    log::Info("No expander definitions directory found, skipping", {{"dir", std::string(dir)}});
    return;
  }
  std::vector<TemplatePtr> loaded;
  for (const auto& e : files.List(dir)) {
    if (!IsCatalogFile(e)) continue;
    auto text = files.Read(JoinDir(dir, e.name));
    if (!text) {
      log::Warn("Failed to read expander definition",
                {{"file", e.name}, {"error", "read " + JoinDir(dir, e.name) + ": cannot be read"}});
      continue;
    }
    std::string err;
    auto obj = ParseObject(*text, err);
    if (!obj) {
      log::Warn("Failed to parse expander definition JSON", {{"file", e.name}, {"error", err}});
      continue;
    }
    if (NonEmptyText(*obj, "id").empty()) {
      log::Warn("Expander definition missing 'id' field", {{"file", e.name}});
      continue;
    }
    loaded.push_back(std::make_shared<const json::Value>(std::move(*obj)));
  }
  std::unique_lock lock(mu_);
  // Appends without looking for an id that is already present, so loading a second folder adds to
  // the first one's definitions.
  expanderDefinitions_.insert(expanderDefinitions_.end(), loaded.begin(), loaded.end());
  log::Info("Loaded Expander Definitions",
            {{"count", json::Value(static_cast<int64_t>(expanderDefinitions_.size()))}, {"source", "embedded"}});
}

TemplatePtr TemplateManager::GetExpanderDefinition(std::string_view id) const {
  std::shared_lock lock(mu_);
  // There is no index here, so the list is walked in load order. The first definition with the id
  // wins, unlike controller templates, where the last one does.
  for (const auto& d : expanderDefinitions_)
    if (IdEquals(*d, id)) return d;
  return nullptr;
}

std::vector<TemplatePtr> TemplateManager::GetExpanderDefinitions() const {
  std::shared_lock lock(mu_);
  return expanderDefinitions_;
}

}  // namespace vm::hardware
