#include "core/version.h"

#include <mutex>

#include "core/json.h"

namespace vm {
namespace {
std::string& Storage() {
  static std::string v = "0.0.0";
  return v;
}
}  // namespace

const std::string& Version() { return Storage(); }
void SetVersion(std::string v) { Storage() = std::move(v); }

std::optional<std::string> VersionFromChangelog(std::string_view text) {
  auto parsed = json::TryParse(text);
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  const auto& last = parsed->back();
  if (!last.is_object()) return std::nullopt;
  auto it = last.find("version");
  if (it == last.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

void InitVersion(const FileTree& files) {
  auto text = files.Read("config/changelog.json");
  if (!text) return;
  if (auto v = VersionFromChangelog(*text)) SetVersion(*v);
}
}  // namespace vm
