// Writes the sketch the firmware generator makes for one board, the way the web UI asks for it:
// the board's default commands and features (or all of them, or a given list) and every setting
// at its default unless given. Used by scripts/build-firmware to compile the boards' sketches and
// by the build of the native board.
//
//   firmware-gen --root <source tree> --board <id> [--transport serial|default|ID]
//                [--commands defaults|all|A,B,...] [--features defaults|all|none|A,B,...]
//                [--set key=value]... [--out <file>]
//   firmware-gen --root <source tree> --list      board ids, one a line
//   firmware-gen --root <source tree> --profile B  board ids of one profile, one a line
//
// --transport default takes the transport the manifest preselects (its first one when none is).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/embedded_fs.h"
#include "core/json.h"
#include "inventory/firmware_service.h"

namespace {

int Usage() {
  std::cerr << "usage: firmware-gen --root DIR (--list | --profile P | --board ID [--transport ID|default] "
               "[--commands defaults|all|A,B] [--features defaults|all|none|A,B] [--set KEY=VALUE]... "
               "[--out FILE])\n";
  return 2;
}

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// A folder of this run's own, removed with what it holds when the run ends.
struct EmptyFolder {
  explicit EmptyFolder(std::filesystem::path p) : path(std::move(p)) {}
  EmptyFolder(const EmptyFolder&) = delete;
  EmptyFolder& operator=(const EmptyFolder&) = delete;
  ~EmptyFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace

int main(int argc, char** argv) {
  std::string root, board, transport = "serial", commands = "defaults", features = "defaults", out, profile;
  std::map<std::string, std::string> settings;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--root") {
      root = next();
    } else if (arg == "--board") {
      board = next();
    } else if (arg == "--transport") {
      transport = next();
    } else if (arg == "--commands") {
      commands = next();
    } else if (arg == "--features") {
      features = next();
    } else if (arg == "--profile") {
      profile = next();
      list = true;
    } else if (arg == "--out") {
      out = next();
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--set") {
      const std::string kv = next();
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) return Usage();
      settings[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else {
      return Usage();
    }
  }
  if (root.empty() || (!list && board.empty())) return Usage();

  vm::DiskFS files(root);
  // Custom boards are not wanted here: an empty folder that only this run can have made stands in
  // for them, so that nothing planted beforehand can replace a built-in board.
  std::string pattern = (std::filesystem::temp_directory_path() / "vm-firmware-gen-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "firmware-gen: cannot create a temporary folder: " << std::strerror(errno) << "\n";
    return 1;
  }
  const EmptyFolder custom(pattern);
  const vm::inventory::FirmwareService service(files, "config/firmware", custom.path);
  const std::vector<vm::inventory::FirmwareManifest> manifests = service.ListManifests();

  if (list) {
    for (const auto& m : manifests)
      if (profile.empty() || m.profile == profile) std::cout << m.id << "\n";
    return 0;
  }
  const vm::inventory::FirmwareManifest* manifest = nullptr;
  for (const auto& m : manifests)
    if (m.id == board) manifest = &m;
  if (manifest == nullptr) {
    std::cerr << "firmware-gen: no board " << board << "\n";
    return 1;
  }

  vm::inventory::FirmwareGenerateRequest req;
  req.boardId = board;
  req.transportId = transport;
  if (transport == "default") {
    req.transportId = manifest->transport.options.empty() ? "serial" : manifest->transport.options.front().id;
    for (const auto& t : manifest->transport.options)
      if (t.isDefault) {
        req.transportId = t.id;
        break;
      }
  }
  if (commands == "defaults" || commands == "all") {
    for (const auto& c : manifest->commands)
      if (!c.locked && (commands == "all" || c.default_enabled)) req.selectedCommandIds.push_back(c.id);
  } else {
    req.selectedCommandIds = SplitComma(commands);
  }
  if (features == "defaults" || features == "all") {
    for (const auto& f : manifest->features)
      if (features == "all" || f.default_enabled) req.selectedFeatureIds.push_back(f.id);
  } else if (features != "none") {
    req.selectedFeatureIds = SplitComma(features);
  }
  for (const auto& [key, setting] : manifest->settings) {
    if (settings.count(key) != 0) continue;
    if (setting.defaultValue.is_string())
      req.userConfiguration[key] = setting.defaultValue.get<std::string>();
    else if (!setting.defaultValue.is_null())
      req.userConfiguration[key] = vm::json::Dump(setting.defaultValue);
  }
  for (const auto& [key, value] : settings) req.userConfiguration[key] = value;

  auto sketch = service.Generate(req);
  if (!sketch.ok()) {
    std::cerr << "firmware-gen: " << sketch.error().Message() << "\n";
    return 1;
  }
  if (out.empty()) {
    std::cout << sketch->sourceCode << "\n";
    return 0;
  }
  std::ofstream file(out, std::ios::binary);
  file << sketch->sourceCode << "\n";
  if (!file) {
    std::cerr << "firmware-gen: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}
