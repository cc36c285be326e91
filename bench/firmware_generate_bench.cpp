// Sketch generation for each built-in AVR board with every command chosen, side by side with the
// bare work of reading the same source and copying it line by line. The difference is what the
// section trimming, the marker parser and the setting substitution cost per request.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/embedded_fs.h"
#include "inventory/firmware_service.h"

namespace {

using vm::inventory::FirmwareGenerateRequest;
using vm::inventory::FirmwareManifest;
using vm::inventory::FirmwareService;

const char* const kBoards[] = {"arduino_uno_r3", "arduino_nano", "arduino_mega_2560"};

std::filesystem::path EmptyCustomRoot() {
  static const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("vm-bench-firmware-" + std::to_string(::getpid()));
  return root;
}

const FirmwareService& Service() {
  static const FirmwareService service(vm::EmbeddedFS::Get(), "config/firmware", EmptyCustomRoot());
  return service;
}

const FirmwareManifest* FindBoard(const std::string& id) {
  static const std::vector<FirmwareManifest> manifests = Service().ListManifests();
  for (const auto& m : manifests)
    if (m.id == id) return &m;
  return nullptr;
}

// Every command the board offers and every setting at its default, as the web UI asks for a full
// sketch.
FirmwareGenerateRequest EveryCommand(const FirmwareManifest& m) {
  FirmwareGenerateRequest req;
  req.boardId = m.id;
  req.transportId = "serial";
  for (const auto& c : m.commands)
    if (!c.locked) req.selectedCommandIds.push_back(c.id);
  for (const auto& [key, setting] : m.settings) {
    if (setting.defaultValue.is_string()) {
      req.userConfiguration[key] = setting.defaultValue.get<std::string>();
    } else if (!setting.defaultValue.is_null()) {
      req.userConfiguration[key] = vm::json::Dump(setting.defaultValue);
    }
  }
  return req;
}

void BM_GenerateEveryCommand(benchmark::State& state) {
  const FirmwareManifest* m = FindBoard(kBoards[state.range(0)]);
  if (m == nullptr) {
    state.SkipWithError("board not built in");
    return;
  }
  state.SetLabel(m->id);
  const FirmwareGenerateRequest req = EveryCommand(*m);
  size_t bytes = 0;
  for (auto _ : state) {
    auto sketch = Service().Generate(req);
    if (!sketch) {
      state.SkipWithError(sketch.error().Message().c_str());
      return;
    }
    bytes = sketch->sourceCode.size();
    benchmark::DoNotOptimize(sketch->sourceCode.data());
  }
  state.counters["sketch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GenerateEveryCommand)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The bare work: read the board's source from the compiled-in tree and copy it line by line.
void BM_LineCopyOfTheSource(benchmark::State& state) {
  const FirmwareManifest* m = FindBoard(kBoards[state.range(0)]);
  if (m == nullptr) {
    state.SkipWithError("board not built in");
    return;
  }
  state.SetLabel(m->id);
  const std::string path = "config/firmware/" + m->id + "/" + m->source_file;
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = vm::EmbeddedFS::Get().Read(path);
    if (!text) {
      state.SkipWithError("source not built in");
      return;
    }
    std::string out;
    out.reserve(text->size());
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      out.append(line);
      out.push_back('\n');
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["source_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LineCopyOfTheSource)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
