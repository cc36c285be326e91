#pragma once
// The three catalogs of the hardware service: controller templates, device templates (built-in
// and custom) and expander definitions. Each entry is kept as the generic JSON object its file
// holds (keys sorted, numbers as doubles) and served whole to the web UI.
//
// One manager is built at start-up and handed to whoever reads the catalogs. Look-ups may come
// from any task while a custom template is saved or deleted: entries are immutable and shared,
// the lists are replaced as a whole under a reader-writer lock, and every list handed out is a
// snapshot that a later reload does not change.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded_fs.h"
#include "core/json.h"

namespace vm::hardware {

// One catalog entry (a controller template, device template or expander definition).
using ControllerTemplate = json::Value;
using DeviceTemplate = json::Value;
using ExpanderDefinition = json::Value;
// Entries are never modified after loading; readers share them.
using TemplatePtr = std::shared_ptr<const json::Value>;

// The folder of custom device templates, relative to the working directory.
inline constexpr std::string_view kDefaultCustomTemplatesRoot = "data/custom_templates";

// A template id that may name a custom template file: not empty, ASCII letters, digits and "_".
bool IsValidTemplateId(std::string_view id);

// True when `path` resolves (symbolic links followed as far as they exist) inside `root`.
bool PathInside(const std::filesystem::path& root, const std::filesystem::path& path);

struct UartBusPins {
  int rxPin = -1;
  int txPin = -1;
  bool found = false;
};

class TemplateManager {
 public:
  // The names of the unit catalog (the unit conversion service), merged into GetAllUnits.
  using UnitNames = std::function<std::vector<std::string>()>;

  explicit TemplateManager(std::filesystem::path customRoot = std::filesystem::path(kDefaultCustomTemplatesRoot),
                           UnitNames unitNames = {});
  TemplateManager(const TemplateManager&) = delete;
  TemplateManager& operator=(const TemplateManager&) = delete;

  // Start-up over the compiled-in files (or any file tree laid out like them): controller
  // templates of "config/controllers", device templates of "config/devices", expander
  // definitions of "config/expanders", then the custom templates of the custom root when it
  // exists.
  void InitTemplatesEmbedded(const FileTree& files);
  // Start-up over catalogs on disk (development mode): `configDir` holds controllers/, devices/
  // and expanders/ as the compiled-in config/ does.
  void InitTemplatesFromDisk(const std::filesystem::path& configDir = "config");

  // Loaders of one catalog folder of a file tree; failures are logged, never returned.
  void LoadControllersEmbedded(const FileTree& files, std::string_view dir);
  void LoadDeviceTemplatesEmbedded(const FileTree& files, std::string_view dir);
  void LoadExpanderDefinitionsEmbedded(const FileTree& files, std::string_view dir);
  // Loaders of folders on disk (development mode).
  void LoadControllers(const std::filesystem::path& dir);
  void LoadDeviceTemplates(const std::filesystem::path& dir);

  // Loads or reloads the custom device templates under `root` (devices/sensors,
  // devices/actuators, sensors, actuators): each replaces the entry of the same id in place or is
  // appended; nothing is removed. Reloads run one after the other.
  void LoadCustomDeviceTemplates(const std::filesystem::path& root);
  void LoadCustomDeviceTemplates() { LoadCustomDeviceTemplates(customRoot_); }
  const std::filesystem::path& CustomRoot() const { return customRoot_; }

  // Controller templates.
  TemplatePtr GetTemplate(std::string_view key) const { return GetControllerTemplate(key); }
  TemplatePtr GetControllerTemplate(std::string_view key) const;  // nullptr: not found
  std::vector<TemplatePtr> GetControllerTemplates() const;
  int GetControllerADCMax(std::string_view key) const;
  UartBusPins ResolveUartBusPort(std::string_view key, std::string_view portId) const;

  // Device templates.
  TemplatePtr GetDeviceTemplate(std::string_view id) const;  // nullptr: not found
  std::vector<TemplatePtr> GetDeviceTemplates() const;
  // Every unit the unit catalog and the device templates name, ascending, without duplicates.
  std::vector<std::string> GetAllUnits() const;

  // Expander definitions.
  TemplatePtr GetExpanderDefinition(std::string_view id) const;  // nullptr: not found
  std::vector<TemplatePtr> GetExpanderDefinitions() const;

 private:
  // The custom templates of the custom root, when that folder can be examined.
  void LoadCustomAtStartup();
  void LoadDeviceFolders(const FileTree& files, std::string_view dir, std::string_view source);
  // Loads the custom templates and answers how many files were taken (total) and replaced one.
  void LoadCustom(const std::filesystem::path& root, int& total, int& overrides);
  // Rebuilds deviceIndex_ from deviceTemplates_; called with mu_ held for writing.
  void IndexDeviceTemplates();

  const std::filesystem::path customRoot_;
  const UnitNames unitNames_;

  std::mutex writeMu_;            // one loader at a time
  mutable std::shared_mutex mu_;  // guards the five members below
  std::map<std::string, TemplatePtr, std::less<>> templates_;
  std::vector<TemplatePtr> controllerList_;
  std::vector<TemplatePtr> deviceTemplates_;
  // Every command looks its device's template up by id: the first of deviceTemplates_ with each
  // id, found without walking the list.
  std::map<std::string, TemplatePtr, std::less<>> deviceIndex_;
  std::vector<TemplatePtr> expanderDefinitions_;
};

}  // namespace vm::hardware
