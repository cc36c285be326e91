// config.yaml from outside: the reading of its YAML, the masking of GET /api/system/config, the loader
// at start and the save of PUT /api/system/config, on a folder in memory (/dev/shm when there).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/config_secrets.h"
#include "core/yaml_tree.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
  if (!ok) std::abort();
}

// One folder for the whole run, removed at exit.
struct Folder {
  std::string path;
  Folder() {
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string tmpl = base + "/vm-fuzz-yaml-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const Folder& TheFolder() {
  static Folder f;
  return f;
}

void WriteConfig(const std::string& text) {
  std::ofstream(TheFolder().path + "/config.yaml", std::ios::binary | std::ios::trunc) << text;
}

// The file a save restores masked secrets from.
constexpr const char* kCurrent =
    "mcp:\n  authToken: \"held-token\"\nagent: {authToken: 'a'}\nvml:\n  cluster_secret: cs\n  viewer_code: |\n    "
    "vc\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vm::config;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool wellFormed = detail::CheckYamlSyntax(text).ok();

  auto masked = TryMaskRawYaml(text);
  if (masked) {
    Check(wellFormed);
    // What GET sends is itself a file the editor can send back.
    Check(detail::ParseYamlAll(*masked).ok());
  }

  WriteConfig(text);
  LoadOptions opts;
  opts.workDir = TheFolder().path;
  opts.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "MQTT.PORT") return std::string("1884");
    return std::nullopt;
  };
  LoadResult loaded = Load(opts);
  if (!wellFormed) Check(loaded.exitCode == 1);

  WriteConfig(kCurrent);
  vm::Status saved = SaveConfigFile(text, TheFolder().path);
  if (saved) Check(wellFormed);
  return 0;
}
