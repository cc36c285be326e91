#include "inventory/firmware_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/json_decode.h"

namespace vm::inventory {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerPrefix = "// @section:";
constexpr std::string_view kCommentedTransport = "// #define TRANSPORT_";
constexpr const char* kManifestFile = "manifest.json";

// ---- reading a manifest: what does not fit is absent ----

const json::Value* Member(const json::Value& obj, std::string_view key) { return json::FindMember(obj, key); }

std::string Text(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool Flag(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A number as an integer: truncated toward zero, clamped to the 64-bit range first.
int64_t Integer(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  if (!v || !v->is_number()) return 0;
  const double d = v->get<double>();
  if (std::isnan(d)) return 0;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  return static_cast<int64_t>(std::trunc(d));
}

std::vector<std::string> Texts(const json::Value& obj, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = Member(obj, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The object members of a list member, in list order.
std::vector<const json::Value*> Objects(const json::Value& obj, std::string_view key) {
  std::vector<const json::Value*> out;
  const json::Value* v = Member(obj, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_object()) out.push_back(&e);
  return out;
}

const json::Value& ObjectOrEmpty(const json::Value& obj, std::string_view key) {
  static const json::Value kEmpty = json::Value::object();
  const json::Value* v = Member(obj, key);
  return v && v->is_object() ? *v : kEmpty;
}

TransportOption ReadTransportOption(const json::Value& o) {
  TransportOption t;
  t.id = Text(o, "id");
  t.name = Text(o, "name");
  t.description = Text(o, "description");
  t.isDefault = Flag(o, "default");
  t.define = Text(o, "define");
  t.requires_settings = Texts(o, "requires_settings");
  t.dependencies = Texts(o, "dependencies");
  return t;
}

FirmwareCommand ReadCommand(const json::Value& o) {
  FirmwareCommand c;
  c.id = Text(o, "id");
  c.name = Text(o, "name");
  c.category = Text(o, "category");
  c.locked = Flag(o, "locked");
  c.default_enabled = Flag(o, "default_enabled");
  c.dependencies = Texts(o, "dependencies");
  c.aliases = Texts(o, "aliases");
  return c;
}

FirmwareFeature ReadFeature(const json::Value& o) {
  FirmwareFeature f;
  f.id = Text(o, "id");
  f.name = Text(o, "name");
  f.description = Text(o, "description");
  f.default_enabled = Flag(o, "default_enabled");
  f.requires_transport = Texts(o, "requires_transport");
  f.requires_settings = Texts(o, "requires_settings");
  f.available_on = Texts(o, "available_on");
  f.define = Text(o, "define");
  f.dependencies = Texts(o, "dependencies");
  return f;
}

FWSetting ReadSetting(const json::Value& o) {
  FWSetting s;
  s.type = Text(o, "type");
  s.label = Text(o, "label");
  s.description = Text(o, "description");
  if (const json::Value* d = Member(o, "default")) s.defaultValue = *d;
  s.placeholder = Text(o, "placeholder");
  s.options = Texts(o, "options");
  s.requires_feature = Text(o, "requires_feature");
  return s;
}

json::Value TextList(const std::vector<std::string>& v) {
  json::Value out = json::Value::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// ---- the board source ----

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Every non-overlapping `from`, left to right, becomes `to`; the inserted text is not searched again.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// The text of a C string literal holding `value`: backslash, double quote and every control
// character escaped, so no value can close the literal. Control characters other than the three
// named ones become three-digit octal escapes, which unlike hex escapes cannot swallow the
// characters after them; a "?" after a "?" is escaped so that no trigraph forms.
std::string CStringContent(std::string_view value) {
  static constexpr char kOctal[] = "01234567";
  std::string out;
  out.reserve(value.size());
  char prev = 0;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '?':
        out += prev == '?' ? "\\?" : "?";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += '\\';
          out += kOctal[(c >> 6) & 7];
          out += kOctal[(c >> 3) & 7];
          out += kOctal[c & 7];
        } else {
          out += ch;
        }
    }
    prev = ch;
  }
  return out;
}

// A number as it may stand bare in code: an optional sign, digits, and an optional fraction.
bool IsPlainNumber(std::string_view v) {
  size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  const size_t intStart = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  if (i == intStart) return false;
  if (i == v.size()) return true;
  if (v[i] != '.') return false;
  ++i;
  const size_t fracStart = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  return i > fracStart && i == v.size();
}

// A board id names a folder directly below a root.
bool IsBoardId(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::optional<std::string> ReadDiskFile(const fs::path& p, std::error_code& ec) {
  ec.clear();
  if (!fs::is_regular_file(p, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::nullopt;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno ? errno : EACCES, std::generic_category());
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    ec = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  return ss.str();
}

// A custom board's source: a plain file name that stays inside the board folder once links are
// followed, so that a manifest cannot make the generator serve a file from elsewhere on disk.
Result<std::string> ReadCustomSource(const fs::path& boardDir, const std::string& sourceFile) {
  const fs::path file = boardDir / sourceFile;
  const Error outside("open " + file.string() + ": not a file inside the board folder");
  if (!IsBoardId(sourceFile)) return outside;
  std::error_code ec;
  const fs::path dir = fs::canonical(boardDir, ec);
  if (ec) return Error("open " + file.string() + ": " + ec.message());
  const fs::path real = fs::weakly_canonical(file, ec);
  if (ec) return Error("open " + file.string() + ": " + ec.message());
  if (real.parent_path() != dir) return outside;
  auto text = ReadDiskFile(real, ec);
  if (!text) return Error("open " + file.string() + ": " + ec.message());
  return std::move(*text);
}

// Creates `dir` and its missing parents with permission bits 0755 (less the process's mask).
void MakeFolders(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    ::mkdir(cur.c_str(), 0755);  // an existing folder or a failure is left as it is
  }
}

// The kept lines of `source`, joined with line feeds, after the feature define lines.
Result<std::string> TrimSource(std::string_view source, const FirmwareManifest& m, const std::set<std::string>& active,
                               const std::vector<std::string>& defines,
                               const std::map<std::string, std::string>& userConfig) {
  std::string out;
  bool first = true;
  auto emit = [&](std::string_view line) {
    if (!first) out += '\n';
    out.append(line);
    first = false;
  };
  for (const auto& d : defines) emit(d);

  int skipDepth = 0;
  size_t pos = 0;
  while (pos < source.size()) {
    const size_t nl = source.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? source.size() : nl;
    std::string_view line = source.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? source.size() : nl + 1;
    if (line.size() > kMaxSourceLine)
      return Error::Wrap("error reading source: ",
                         Error("line of " + std::to_string(kMaxSourceLine + 1) + " bytes or more"));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string_view trimmed = TrimSpace(line);
    if (StartsWith(trimmed, kMarkerPrefix)) {
      // A marker is never copied; one that is malformed changes nothing else.
      const size_t lastColon = trimmed.rfind(':');
      const auto colons = std::count(trimmed.begin(), trimmed.end(), ':');
      if (colons < 3) continue;
      const std::string_view edge = trimmed.substr(lastColon + 1);
      const bool start = edge == "start";
      if (!start && edge != "end") continue;
      const std::string key(trimmed.substr(kMarkerPrefix.size(), lastColon - kMarkerPrefix.size()));
      if (skipDepth == 0) {
        if (start && !active.count(key)) skipDepth = 1;
      } else {
        // Inside a skipped section every marker counts, so skipping ends exactly at the end
        // marker of the section that began it.
        skipDepth += start ? 1 : -1;
      }
      continue;
    }
    if (skipDepth > 0) continue;
    auto applied = ApplyUserConfig(std::string(line), m, userConfig);
    if (!applied) return applied.error();
    emit(*applied);
  }
  return out;
}

}  // namespace

Result<FirmwareManifest> ParseFirmwareManifest(std::string_view text) {
  std::string err;
  auto parsed = json::TryParse(text, &err);
  if (!parsed) return Error(err);
  if (!parsed->is_object())
    return Error("json: cannot unmarshal " + json::KindName(*parsed) + " into FirmwareManifest");
  const json::Value& o = *parsed;
  FirmwareManifest m;
  m.id = Text(o, "id");
  m.name = Text(o, "name");
  m.profile = Text(o, "profile");
  m.architecture = Text(o, "architecture");
  m.source_file = Text(o, "source_file");
  m.firmware_version = Text(o, "firmware_version");
  const json::Value& specs = ObjectOrEmpty(o, "specs");
  m.specs.flash_kb = Integer(specs, "flash_kb");
  m.specs.sram_kb = Integer(specs, "sram_kb");
  m.specs.adc_bits = Integer(specs, "adc_bits");
  m.specs.adc_max = Integer(specs, "adc_max");
  m.specs.json_doc_size = Integer(specs, "json_doc_size");
  m.specs.cmd_buffer_size = Integer(specs, "cmd_buffer_size");
  m.specs.max_ttl_pins = Integer(specs, "max_ttl_pins");
  for (const json::Value* t : Objects(ObjectOrEmpty(o, "transport"), "options"))
    m.transport.options.push_back(ReadTransportOption(*t));
  for (const json::Value* c : Objects(o, "commands")) m.commands.push_back(ReadCommand(*c));
  for (const json::Value* f : Objects(o, "features")) m.features.push_back(ReadFeature(*f));
  for (const auto& [key, lib] : ObjectOrEmpty(o, "libraries").items()) {
    if (!lib.is_object()) continue;
    m.libraries[key] = FWLibrary{Text(lib, "include"), Texts(lib, "used_by_commands"), Texts(lib, "used_by_features")};
  }
  for (const auto& [key, setting] : ObjectOrEmpty(o, "settings").items())
    if (setting.is_object()) m.settings[key] = ReadSetting(setting);
  const json::Value& core = ObjectOrEmpty(o, "core_infrastructure");
  const json::Value& sys = ObjectOrEmpty(core, "system_commands");
  m.core_infrastructure.system_commands.locked = Flag(sys, "locked");
  m.core_infrastructure.system_commands.always_included = Texts(sys, "always_included");
  for (const json::Value* c : Objects(core, "always_included_code"))
    m.core_infrastructure.always_included_code.push_back({Text(*c, "id"), Text(*c, "type")});
  for (const json::Value* c : Objects(core, "transport_locked_code"))
    m.core_infrastructure.transport_locked_code.push_back({Text(*c, "id"), Text(*c, "condition")});
  m.is_system = Flag(o, "is_system");
  return m;
}

json::Value ToJson(const FirmwareManifest& m) {
  json::Value specs = json::Value::object();
  specs["flash_kb"] = m.specs.flash_kb;
  specs["sram_kb"] = m.specs.sram_kb;
  specs["adc_bits"] = m.specs.adc_bits;
  specs["adc_max"] = m.specs.adc_max;
  specs["json_doc_size"] = m.specs.json_doc_size;
  specs["cmd_buffer_size"] = m.specs.cmd_buffer_size;
  specs["max_ttl_pins"] = m.specs.max_ttl_pins;

  json::Value options = json::Value::array();
  for (const auto& t : m.transport.options) {
    json::Value o = json::Value::object();
    o["id"] = t.id;
    o["name"] = t.name;
    o["description"] = t.description;
    o["default"] = t.isDefault;
    o["define"] = t.define;
    o["requires_settings"] = TextList(t.requires_settings);
    o["dependencies"] = TextList(t.dependencies);
    options.push_back(std::move(o));
  }
  json::Value transport = json::Value::object();
  transport["options"] = std::move(options);

  json::Value commands = json::Value::array();
  for (const auto& c : m.commands) {
    json::Value o = json::Value::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["category"] = c.category;
    o["locked"] = c.locked;
    o["default_enabled"] = c.default_enabled;
    o["dependencies"] = TextList(c.dependencies);
    o["aliases"] = TextList(c.aliases);
    commands.push_back(std::move(o));
  }

  json::Value features = json::Value::array();
  for (const auto& f : m.features) {
    json::Value o = json::Value::object();
    o["id"] = f.id;
    o["name"] = f.name;
    o["description"] = f.description;
    o["default_enabled"] = f.default_enabled;
    o["requires_transport"] = TextList(f.requires_transport);
    o["requires_settings"] = TextList(f.requires_settings);
    o["available_on"] = TextList(f.available_on);
    o["define"] = f.define;
    o["dependencies"] = TextList(f.dependencies);
    features.push_back(std::move(o));
  }

  json::Value libraries = json::Value::object();
  for (const auto& [key, lib] : m.libraries) {
    json::Value o = json::Value::object();
    o["include"] = lib.include;
    o["used_by_commands"] = TextList(lib.used_by_commands);
    o["used_by_features"] = TextList(lib.used_by_features);
    libraries[key] = std::move(o);
  }

  json::Value settings = json::Value::object();
  for (const auto& [key, s] : m.settings) {
    json::Value o = json::Value::object();
    o["type"] = s.type;
    o["label"] = s.label;
    if (!s.description.empty()) o["description"] = s.description;
    o["default"] = s.defaultValue;
    o["placeholder"] = s.placeholder;
    if (!s.options.empty()) o["options"] = TextList(s.options);
    if (!s.requires_feature.empty()) o["requires_feature"] = s.requires_feature;
    settings[key] = std::move(o);
  }

  json::Value sys = json::Value::object();
  sys["locked"] = m.core_infrastructure.system_commands.locked;
  sys["always_included"] = TextList(m.core_infrastructure.system_commands.always_included);
  json::Value included = json::Value::array();
  for (const auto& c : m.core_infrastructure.always_included_code) {
    json::Value o = json::Value::object();
    o["id"] = c.id;
    o["type"] = c.type;
    included.push_back(std::move(o));
  }
  json::Value locked = json::Value::array();
  for (const auto& c : m.core_infrastructure.transport_locked_code) {
    json::Value o = json::Value::object();
    o["id"] = c.id;
    o["condition"] = c.condition;
    locked.push_back(std::move(o));
  }
  json::Value core = json::Value::object();
  core["system_commands"] = std::move(sys);
  core["always_included_code"] = std::move(included);
  core["transport_locked_code"] = std::move(locked);

  json::Value out = json::Value::object();
  out["id"] = m.id;
  out["name"] = m.name;
  out["profile"] = m.profile;
  out["architecture"] = m.architecture;
  out["source_file"] = m.source_file;
  out["firmware_version"] = m.firmware_version;
  out["specs"] = std::move(specs);
  out["transport"] = std::move(transport);
  out["commands"] = std::move(commands);
  out["features"] = std::move(features);
  out["libraries"] = std::move(libraries);
  out["settings"] = std::move(settings);
  out["core_infrastructure"] = std::move(core);
  out["is_system"] = m.is_system;
  return out;
}

json::Value ToJson(const FirmwareGenerateResponse& r) {
  json::Value out = json::Value::object();
  out["success"] = r.success;
  if (!r.sourceCode.empty()) out["sourceCode"] = r.sourceCode;
  if (!r.filename.empty()) out["filename"] = r.filename;
  if (!r.error.empty()) out["error"] = r.error;
  return out;
}

std::set<std::string> ActiveSectionKeys(const FirmwareManifest& m, const FirmwareGenerateRequest& req) {
  std::set<std::string> active = {"CORE",     "CORE:SETUP", "CORE:LOOP",  "CORE:PROCESS_COMMAND",
                                  "CMD:PING", "CMD:INFO",   "CMD:STATUS", "CMD:RESET"};
  auto addAll = [&active](const std::vector<std::string>& keys) { active.insert(keys.begin(), keys.end()); };

  // A locked command is built in; what it depends on has to be pulled in by its own sections.
  for (const auto& c : m.commands)
    if (c.locked) active.insert("CMD:" + c.id);

  const auto transport = std::find_if(m.transport.options.begin(), m.transport.options.end(),
                                      [&](const TransportOption& t) { return t.id == req.transportId; });
  if (transport != m.transport.options.end()) {
    constexpr std::string_view kPrefix = "TRANSPORT_";
    const std::string& define = transport->define;
    active.insert("TRANSPORT:" + (StartsWith(define, kPrefix) ? define.substr(kPrefix.size()) : define));
    if (define.find("WIFI") != std::string::npos) {
      active.insert("CORE:WIFI");
      active.insert("CORE:WIFI_MANAGER");
    }
    // MQTT boards also answer discovery and direct requests over UDP.
    if (transport->id == "wifi_mqtt") active.insert("TRANSPORT:WIFI_UDP");
    addAll(transport->dependencies);
  }

  for (const auto& id : req.selectedCommandIds) {
    active.insert("CMD:" + id);
    for (const auto& c : m.commands)
      if (c.id == id) addAll(c.dependencies);
  }

  for (const auto& id : req.selectedFeatureIds) {
    active.insert("FEATURE:" + id);
    if (id == "OTA") active.insert("CMD:OTA_UPDATE");
    if (id == "DEEP_SLEEP") {
      active.insert("CORE:DEEP_SLEEP");
      active.insert("CMD:SET_MODE");
    }
    for (const auto& f : m.features)
      if (f.id == id) addAll(f.dependencies);
  }
  return active;
}

Result<std::string> ApplyUserConfig(std::string line, const FirmwareManifest& m,
                                    const std::map<std::string, std::string>& userConfig) {
  // Only transport sections that survived trimming are still there to be switched on.
  if (StartsWith(TrimSpace(line), kCommentedTransport)) {
    const size_t at = line.find("// #define");
    line.replace(at, std::string_view("// #define").size(), "#define");
  }
  for (const auto& [key, value] : userConfig) {
    const auto setting = m.settings.find(key);
    if (setting == m.settings.end()) continue;
    const std::string& placeholder = setting->second.placeholder;
    // An empty placeholder would match between every two characters.
    if (placeholder.empty()) continue;
    const std::string quoted = "\"" + placeholder + "\"";
    if (line.find(quoted) != std::string::npos) {
      line = ReplaceAll(line, quoted, "\"" + CStringContent(value) + "\"");
    } else if (line.find(placeholder) != std::string::npos) {
      // A bare placeholder stands where code expects a number; anything else would become code.
      if (!IsPlainNumber(value)) return Error("invalid value for setting '" + key + "': a number is required");
      line = ReplaceAll(line, placeholder, value);
    }
  }
  return line;
}

FirmwareService::FirmwareService(const FileTree& files, std::string systemRoot, std::filesystem::path customRoot)
    : files_(files), systemRoot_(std::move(systemRoot)), customRoot_(std::move(customRoot)) {
  MakeFolders(customRoot_);
}

std::vector<FirmwareManifest> FirmwareService::ListManifests() const {
  std::vector<FirmwareManifest> out;
  for (const auto& entry : files_.List(systemRoot_)) {
    if (!entry.isDir) continue;
    auto text = files_.Read(systemRoot_ + "/" + entry.name + "/" + kManifestFile);
    if (!text) continue;
    auto m = ParseFirmwareManifest(*text);
    if (!m) continue;
    m->is_system = true;
    out.push_back(std::move(*m));
  }

  std::vector<std::string> custom;
  std::error_code ec;
  for (fs::directory_iterator it(customRoot_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) custom.push_back(it->path().filename().string());
  }
  std::sort(custom.begin(), custom.end());
  for (const auto& name : custom) {
    std::error_code readEc;
    auto text = ReadDiskFile(customRoot_ / name / kManifestFile, readEc);
    if (!text) continue;
    auto m = ParseFirmwareManifest(*text);
    if (!m) continue;
    m->is_system = false;
    out.push_back(std::move(*m));
  }
  return out;
}

Result<FirmwareGenerateResponse> FirmwareService::Generate(const FirmwareGenerateRequest& req) const {
  const std::string& id = req.boardId;
  const Error notFound("board not found or manifest missing: " + id);
  if (!IsBoardId(id)) return notFound;

  std::optional<FirmwareManifest> manifest;
  std::string source;
  {
    const fs::path boardDir = customRoot_ / id;
    std::error_code ec;
    if (auto text = ReadDiskFile(boardDir / kManifestFile, ec)) {
      if (auto m = ParseFirmwareManifest(*text)) {
        auto src = ReadCustomSource(boardDir, m->source_file);
        if (!src) return Error::Wrap("custom source file not found: ", src.error());
        manifest = std::move(*m);
        source = std::move(*src);
      }
    }
  }
  if (!manifest) {
    const std::string boardDir = systemRoot_ + "/" + id;
    auto text = files_.Read(boardDir + "/" + kManifestFile);
    if (!text) return notFound;
    auto m = ParseFirmwareManifest(*text);
    if (!m) return notFound;
    const std::string path = boardDir + "/" + m->source_file;
    auto src = files_.Read(path);
    if (!src)
      return Error::Wrap("system source file not found at " + path + ": ",
                         Error("open " + path + ": file does not exist"));
    manifest = std::move(*m);
    source = std::move(*src);
  }

  const std::set<std::string> active = ActiveSectionKeys(*manifest, req);
  std::vector<std::string> defines;
  for (const auto& f : manifest->features)
    if (!f.define.empty() && active.count("FEATURE:" + f.id)) defines.push_back("#define " + f.define);

  auto sketch = TrimSource(source, *manifest, active, defines, req.userConfiguration);
  if (!sketch) return sketch.error();
  FirmwareGenerateResponse out;
  out.success = true;
  out.sourceCode = std::move(*sketch);
  out.filename = "firmware_" + id + ".ino";
  return out;
}

}  // namespace vm::inventory
