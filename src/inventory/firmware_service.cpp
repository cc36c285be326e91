/*
 * Generates board sketches by cutting a template source down to the sections a request needs. A
 * manifest is parsed into a record, ActiveSectionKeys turns the chosen transport, commands and
 * features into section keys, and TrimSource walks the source line by line, dropping inactive
 * sections and filling setting values into the lines it keeps. PrepareSettings has to run before
 * that, since it quotes and classifies each value once for all lines. Boards come from two roots,
 * a file tree of system boards and a custom folder on disk, and nothing read from them is cached
 * here.
 */
#include "inventory/firmware_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "board/runtime_substitution.h"
#include "core/folders.h"
#include "core/json_decode.h"
#include "db/record_json.h"

namespace vm::inventory {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerPrefix = "// @section:";
constexpr std::string_view kCommentedTransport = "// #define TRANSPORT_";
constexpr const char* kManifestFile = "manifest.json";

// ---- reading a manifest: a missing or null member leaves its field as it is; a member of the
// wrong kind fails the whole manifest, so that a board nobody can trust is left out rather than
// generated with settings it did not ask for ----

const json::Value& NullValue() {
  static const json::Value kNull;
  return kNull;
}

// Reads the members of one manifest object, keeping the first mismatch.
class ManifestReader {
 public:
  // All readers of one manifest share the status, so the first mismatch found in a nested object
  // is kept for the whole. The object is held by reference and must outlive the reader.
  ManifestReader(const json::Value& obj, std::string record, Status& status)
      : obj_(obj), record_(std::move(record)), status_(status) {}

  ManifestReader& Text(std::string_view key, std::string& out) {
    if (const json::Value* v = Find(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        Fail(*v, key, "string");
    }
    return *this;
  }

  ManifestReader& Flag(std::string_view key, bool& out) {
    if (const json::Value* v = Find(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        Fail(*v, key, "bool");
    }
    return *this;
  }

  ManifestReader& Int(std::string_view key, int64_t& out) {
    if (const json::Value* v = Find(key)) {
      if (auto n = json::Int64Of(*v))
        out = *n;
      else
        Fail(*v, key, "int64");
    }
    return *this;
  }

  ManifestReader& Texts(std::string_view key, std::vector<std::string>& out) {
    const json::Value* v = Find(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) {
      Fail(*v, key, "[]string");
      return *this;
    }
    // Cleared only once the member is known to be a list, so a list in the manifest replaces
    // earlier content while a missing or null one leaves it.
    out.clear();
    for (const auto& e : *v) {
      if (e.is_null()) {
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        Fail(e, key, "string");
        break;
      }
    }
    return *this;
  }

  // The member holding a nested object of `type`; a null value stands for a missing one, so that
  // its fields keep their defaults.
  const json::Value& Object(std::string_view key, std::string_view type) {
    const json::Value* v = Find(key);
    if (v == nullptr) return NullValue();
    if (!v->is_object()) {
      Fail(*v, key, type);
      return NullValue();
    }
    return *v;
  }

  // The entries of a list of objects of `type`, in list order; a null entry reads as an empty one.
  std::vector<const json::Value*> Objects(std::string_view key, std::string_view type) {
    // The pointers lead into the parsed document, which must stay alive for as long as the result
    // is used.
    std::vector<const json::Value*> out;
    const json::Value* v = Find(key);
    if (v == nullptr) return out;
    if (!v->is_array()) {
      Fail(*v, key, "[]" + std::string(type));
      return out;
    }
    for (const auto& e : *v) {
      if (!e.is_object() && !e.is_null()) {
        Fail(e, key, type);
        // Entries gathered before the bad one are dropped, so no caller works through half a list.
        return {};
      }
      out.push_back(&e);
    }
    return out;
  }

  // The members of an object mapping keys to objects of `type`; a null value reads as an empty one.
  std::vector<std::pair<std::string, const json::Value*>> Map(std::string_view key, std::string_view type) {
    std::vector<std::pair<std::string, const json::Value*>> out;
    const json::Value* v = Find(key);
    if (v == nullptr) return out;
    if (!v->is_object()) {
      Fail(*v, key, "map[string]" + std::string(type));
      return out;
    }
    for (const auto& [k, e] : v->items()) {
      if (!e.is_object() && !e.is_null()) {
        Fail(e, key, type);
        return {};
      }
      out.emplace_back(k, &e);
    }
    return out;
  }

 private:
  const json::Value* Find(std::string_view key) const {
    const json::Value* v = json::FindMember(obj_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Fail(const json::Value& v, std::string_view key, std::string_view type) {
    // A status that already holds an error is left alone, so a later mismatch cannot hide the
    // first.
    if (status_) status_ = json::MismatchError(v, record_, key, type);
  }

  const json::Value& obj_;
  std::string record_;
  Status& status_;
};

TransportOption ReadTransportOption(const json::Value& o, Status& status) {
  TransportOption t;
  ManifestReader(o, "TransportOption", status)
      .Text("id", t.id)
      .Text("name", t.name)
      .Text("description", t.description)
      .Flag("default", t.isDefault)
      .Text("define", t.define)
      .Texts("requires_settings", t.requires_settings)
      .Texts("dependencies", t.dependencies);
  return t;
}

FirmwareCommand ReadCommand(const json::Value& o, Status& status) {
  FirmwareCommand c;
  ManifestReader(o, "FirmwareCommand", status)
      .Text("id", c.id)
      .Text("name", c.name)
      .Text("category", c.category)
      .Flag("locked", c.locked)
      .Flag("default_enabled", c.default_enabled)
      .Texts("dependencies", c.dependencies)
      .Texts("aliases", c.aliases);
  return c;
}

FirmwareFeature ReadFeature(const json::Value& o, Status& status) {
  FirmwareFeature f;
  ManifestReader(o, "FirmwareFeature", status)
      .Text("id", f.id)
      .Text("name", f.name)
      .Text("description", f.description)
      .Flag("default_enabled", f.default_enabled)
      .Texts("requires_transport", f.requires_transport)
      .Texts("requires_settings", f.requires_settings)
      .Texts("available_on", f.available_on)
      .Text("define", f.define)
      .Texts("dependencies", f.dependencies);
  return f;
}

// The default is read with FindMember directly instead of through the reader, because a null is
// kept here as a value and no kind is refused.
FWSetting ReadSetting(const json::Value& o, Status& status) {
  FWSetting s;
  ManifestReader(o, "FWSetting", status)
      .Text("type", s.type)
      .Text("label", s.label)
      .Text("description", s.description)
      .Text("placeholder", s.placeholder)
      .Texts("options", s.options)
      .Text("requires_feature", s.requires_feature);
  // Any value fits the default, which is only the UI's initial one.
  if (const json::Value* d = json::FindMember(o, "default")) s.defaultValue = *d;
  return s;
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
    // Unsigned, because a plain char may be signed, and bytes from 0x80 up would then compare
    // below 0x20 and be escaped. As it is, UTF-8 text passes through unchanged.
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
          // Three digits are written even for small values: 0x1b is 27, which gives the digits 0,
          // 3 and 3 and the escape \033.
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
  // Accepts "12", "-3" and "+1.50", and refuses "", "-", ".5", "1." and "1e3": digits are needed
  // before the point and, when there is a point, after it. PrepareSettings stores the answer, and
  // ApplyUserConfig uses it to decide whether a value may stand outside quotes.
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
  // Both kinds of path separator, the two dot names and a zero byte are refused, so an id joined
  // to a root stays one component below it. ReadCustomSource applies the same test to a file name,
  // where it also turns away an empty one.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// Gives the whole file, or nullopt with the error code set to the reason. ReadCustomSource builds
// its message from that code, so it must not stay clear on failure. An empty file is an empty
// text, not a failure.
std::optional<std::string> ReadDiskFile(const fs::path& p, std::error_code& ec) {
  ec.clear();
  if (!fs::is_regular_file(p, ec)) {
    // A folder, for one, is not a regular file and yet causes no error, so a code is put in here.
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
  // weakly_canonical accepts a path whose last part does not exist, so a missing file gets as far
  // as ReadDiskFile and is reported with its reason.
  const fs::path real = fs::weakly_canonical(file, ec);
  if (ec) return Error("open " + file.string() + ": " + ec.message());
  // Both paths have their links resolved by now, so comparing the parent is enough: a link to a
  // sibling file passes, while one that leads out of the folder or into a subfolder does not.
  if (real.parent_path() != dir) return outside;
  auto text = ReadDiskFile(real, ec);
  if (!text) return Error("open " + file.string() + ": " + ec.message());
  return std::move(*text);
}

// The kept lines of `source`, joined with line feeds, after the feature define lines.
Result<std::string> TrimSource(std::string_view source, const std::set<std::string>& active,
                               const std::vector<std::string>& defines, const std::vector<SettingFill>& fills) {
  std::string out;
  // A flag instead of a test for empty output, because an empty first line is still a line and the
  // next one needs its line feed.
  bool first = true;
  auto emit = [&](std::string_view line) {
    if (!first) out += '\n';
    out.append(line);
    first = false;
  };
  // The defines go first because the preprocessor works from top to bottom: an #ifdef in the
  // source sees only what stands above it. They do not pass through the setting fills.
  for (const auto& d : defines) emit(d);

  int skipDepth = 0;
  size_t pos = 0;
  // Stops at the end of the text, so a final line feed opens no extra empty line: "a\nb\n" gives
  // the lines a and b, and the result ends without a line feed.
  while (pos < source.size()) {
    const size_t nl = source.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? source.size() : nl;
    std::string_view line = source.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? source.size() : nl + 1;
    // Checked before the section markers, so an overlong line fails the generation even inside a
    // skipped section. A carriage return at the end still counts towards the length here.
    if (line.size() > kMaxSourceLine)
      return Error::Wrap("error reading source: ",
                         Error("line of " + std::to_string(kMaxSourceLine + 1) + " bytes or more"));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string_view trimmed = TrimSpace(line);
    if (StartsWith(trimmed, kMarkerPrefix)) {
      // A marker is never copied; one that is malformed changes nothing else.
      const size_t lastColon = trimmed.rfind(':');
      const auto colons = std::count(trimmed.begin(), trimmed.end(), ':');
      // Three colons are the least a marker can have: one after "@section", one within the key and
      // one before the edge. "// @section:CMD:PING:start" has three and gives the key "CMD:PING"
      // with the edge "start".
      if (colons < 3) continue;
      const std::string_view edge = trimmed.substr(lastColon + 1);
      const bool start = edge == "start";
      if (!start && edge != "end") continue;
      const std::string key(trimmed.substr(kMarkerPrefix.size(), lastColon - kMarkerPrefix.size()));
      // The depth stays 0 in active sections, so an end marker there has no effect. Once the start
      // of an inactive section sets it to 1, a nested start gives 2, its end 1 and the outer end
      // 0. An active section nested in a skipped one is therefore skipped too.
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
    // Only kept lines are filled, so an unsuitable value for a placeholder that stands solely in
    // skipped sections raises no error.
    auto applied = ApplyUserConfig(std::string(line), fills);
    if (!applied) return applied.error();
    emit(*applied);
  }
  return out;
}

}  // namespace

// No member is required: an empty object gives a manifest of default values, and unknown members
// are ignored. Reading goes on after a mismatch and the status is judged once at the end, so the
// caller gets either a complete manifest or the first mismatch in reading order, never a partly
// read record.
Result<FirmwareManifest> ParseFirmwareManifest(std::string_view text) {
  std::string err;
  auto parsed = json::TryParse(text, &err);
  if (!parsed) return Error(err);
  if (!parsed->is_object())
    return Error("json: cannot unmarshal " + json::KindName(*parsed) + " into FirmwareManifest");
  const json::Value& o = *parsed;
  FirmwareManifest m;
  Status status;
  ManifestReader top(o, "FirmwareManifest", status);
  top.Text("id", m.id)
      .Text("name", m.name)
      .Text("profile", m.profile)
      .Text("architecture", m.architecture)
      .Text("source_file", m.source_file)
      .Text("firmware_version", m.firmware_version);
  ManifestReader(top.Object("specs", "HardwareSpecs"), "HardwareSpecs", status)
      .Int("flash_kb", m.specs.flash_kb)
      .Int("sram_kb", m.specs.sram_kb)
      .Int("adc_bits", m.specs.adc_bits)
      .Int("adc_max", m.specs.adc_max)
      .Int("json_doc_size", m.specs.json_doc_size)
      .Int("cmd_buffer_size", m.specs.cmd_buffer_size)
      .Int("max_ttl_pins", m.specs.max_ttl_pins);
  ManifestReader transport(top.Object("transport", "TransportOptions"), "TransportOptions", status);
  for (const json::Value* t : transport.Objects("options", "TransportOption"))
    m.transport.options.push_back(ReadTransportOption(*t, status));
  for (const json::Value* c : top.Objects("commands", "FirmwareCommand")) m.commands.push_back(ReadCommand(*c, status));
  for (const json::Value* f : top.Objects("features", "FirmwareFeature")) m.features.push_back(ReadFeature(*f, status));
  for (const auto& [key, lib] : top.Map("libraries", "FWLibrary")) {
    FWLibrary& l = m.libraries[key];
    ManifestReader(*lib, "FWLibrary", status)
        .Text("include", l.include)
        .Texts("used_by_commands", l.used_by_commands)
        .Texts("used_by_features", l.used_by_features);
  }
  for (const auto& [key, setting] : top.Map("settings", "FWSetting")) m.settings[key] = ReadSetting(*setting, status);
  // A missing "core_infrastructure" yields the null value, and asking that for "system_commands"
  // yields null again, so both levels keep their defaults without a check here.
  ManifestReader core(top.Object("core_infrastructure", "CoreInfrastructure"), "CoreInfrastructure", status);
  ManifestReader(core.Object("system_commands", "SystemCommandsConfig"), "SystemCommandsConfig", status)
      .Flag("locked", m.core_infrastructure.system_commands.locked)
      .Texts("always_included", m.core_infrastructure.system_commands.always_included);
  for (const json::Value* c : core.Objects("always_included_code", "IncludedCode")) {
    IncludedCode& code = m.core_infrastructure.always_included_code.emplace_back();
    ManifestReader(*c, "IncludedCode", status).Text("id", code.id).Text("type", code.type);
  }
  for (const json::Value* c : core.Objects("transport_locked_code", "TransportLockedCode")) {
    TransportLockedCode& code = m.core_infrastructure.transport_locked_code.emplace_back();
    ManifestReader(*c, "TransportLockedCode", status).Text("id", code.id).Text("condition", code.condition);
  }
  // ListManifests overwrites this according to the root the board came from.
  top.Flag("is_system", m.is_system);
  if (!status) return status.error();
  return m;
}

// Writes the member names that ParseFirmwareManifest reads, so a manifest written out can be
// parsed again; a field added on one side needs its counterpart on the other. Lists of objects
// begin as array values, so an empty one is written as [] and not as null.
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
    o["requires_settings"] = t.requires_settings;
    o["dependencies"] = t.dependencies;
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
    o["dependencies"] = c.dependencies;
    o["aliases"] = c.aliases;
    commands.push_back(std::move(o));
  }

  json::Value features = json::Value::array();
  for (const auto& f : m.features) {
    json::Value o = json::Value::object();
    o["id"] = f.id;
    o["name"] = f.name;
    o["description"] = f.description;
    o["default_enabled"] = f.default_enabled;
    o["requires_transport"] = f.requires_transport;
    o["requires_settings"] = f.requires_settings;
    o["available_on"] = f.available_on;
    o["define"] = f.define;
    o["dependencies"] = f.dependencies;
    features.push_back(std::move(o));
  }

  json::Value libraries = json::Value::object();
  for (const auto& [key, lib] : m.libraries) {
    json::Value o = json::Value::object();
    o["include"] = lib.include;
    o["used_by_commands"] = lib.used_by_commands;
    o["used_by_features"] = lib.used_by_features;
    libraries[key] = std::move(o);
  }

  json::Value settings = json::Value::object();
  for (const auto& [key, s] : m.settings) {
    json::Value o = json::Value::object();
    o["type"] = s.type;
    o["label"] = s.label;
    // Left out when empty, like the options and the required feature below; a missing member reads
    // back as the same empty value. The default is written even when it is null.
    if (!s.description.empty()) o["description"] = s.description;
    o["default"] = s.defaultValue;
    o["placeholder"] = s.placeholder;
    if (!s.options.empty()) o["options"] = s.options;
    if (!s.requires_feature.empty()) o["requires_feature"] = s.requires_feature;
    settings[key] = std::move(o);
  }

  json::Value sys = json::Value::object();
  sys["locked"] = m.core_infrastructure.system_commands.locked;
  sys["always_included"] = m.core_infrastructure.system_commands.always_included;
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

// Collects the keys that TrimSource compares with the markers in the source. Dependencies are
// inserted as they stand, so a manifest has to give them as full keys such as "CMD:PING". They are
// followed one level only: what a dependency itself depends on is not added.
std::set<std::string> ActiveSectionKeys(const FirmwareManifest& m, const FirmwareGenerateRequest& req) {
  std::set<std::string> active = {"CORE",     "CORE:SETUP", "CORE:LOOP",  "CORE:PROCESS_COMMAND",
                                  "CMD:PING", "CMD:INFO",   "CMD:STATUS", "CMD:RESET"};
  auto addAll = [&active](const std::vector<std::string>& keys) { active.insert(keys.begin(), keys.end()); };

  // A locked command is built in; what it depends on has to be pulled in by its own sections.
  for (const auto& c : m.commands)
    if (c.locked) active.insert("CMD:" + c.id);

  // An unknown transport id is no failure; it just activates no transport section.
  const auto transport = std::find_if(m.transport.options.begin(), m.transport.options.end(),
                                      [&](const TransportOption& t) { return t.id == req.transportId; });
  if (transport != m.transport.options.end()) {
    constexpr std::string_view kPrefix = "TRANSPORT_";
    const std::string& define = transport->define;
    // The define TRANSPORT_WIFI_MQTT gives the key "TRANSPORT:WIFI_MQTT"; a define without the
    // prefix is used whole.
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
    // Added whether or not the manifest knows the command. An unknown id brings no dependencies,
    // and its key has no effect unless the source has a section of that name.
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

// Prepares both forms in which a placeholder can stand. With the placeholder NET_NAME and the
// value Lab "A", the quoted form "NET_NAME" is to become "Lab \"A\"", outer quotes included, while
// the raw value is kept for bare use. Keys that the manifest does not declare are ignored.
std::vector<SettingFill> PrepareSettings(const FirmwareManifest& m,
                                         const std::map<std::string, std::string>& userConfig) {
  std::vector<SettingFill> fills;
  for (const auto& [key, value] : userConfig) {
    const auto setting = m.settings.find(key);
    if (setting == m.settings.end()) continue;
    const std::string& placeholder = setting->second.placeholder;
    // An empty placeholder would match between every two characters.
    if (placeholder.empty()) continue;
    fills.push_back({key, placeholder, "\"" + placeholder + "\"", "\"" + CStringContent(value) + "\"", value,
                     IsPlainNumber(value)});
  }
  return fills;
}

// Edits its own copy of one line and returns it, or an error naming the setting. A placeholder
// between quotes takes any text, because the value was escaped beforehand, while a bare one takes
// only a plain number: for a bare PORT the value 8080 is filled in, and 8080;x fails the
// generation.
Result<std::string> ApplyUserConfig(std::string line, const std::vector<SettingFill>& fills) {
  // Only transport sections that survived trimming are still there to be switched on.
  if (StartsWith(TrimSpace(line), kCommentedTransport)) {
    const size_t at = line.find("// #define");
    line.replace(at, std::string_view("// #define").size(), "#define");
  }
  for (const SettingFill& fill : fills) {
    // A quoted placeholder holds the bare one, so a line without the bare one has neither.
    if (line.find(fill.placeholder) == std::string::npos) continue;
    if (line.find(fill.quotedPlaceholder) != std::string::npos) {
      board::ReplaceAll(line, fill.quotedPlaceholder, fill.quotedValue);
    } else {
      // A bare placeholder stands where code expects a number; anything else would become code.
      if (!fill.plainNumber) return Error("invalid value for setting '" + fill.key + "': a number is required");
      board::ReplaceAll(line, fill.placeholder, fill.value);
    }
  }
  return line;
}

FirmwareService::FirmwareService(const FileTree& files, std::string systemRoot, std::filesystem::path customRoot)
    : files_(files), systemRoot_(std::move(systemRoot)), customRoot_(std::move(customRoot)) {
  // Uses the member, since the parameter holding the same path has been moved from. ListManifests
  // copes with a custom root that cannot be opened.
  MakeFolders(customRoot_);
}

// System boards come first, then custom ones sorted by folder name. A board whose manifest cannot
// be read or parsed is left out without a message, so one broken folder does not hide the others.
// Generate finds a board by its folder's name, so the id in a manifest has to equal that name if
// clients are to pass it back as boardId.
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
  // With an error code the iterator does not report failures by throwing: a missing or unreadable
  // root, or a failing step, ends the loop and keeps the names found so far.
  for (fs::directory_iterator it(customRoot_, ec), end; !ec && it != end; it.increment(ec)) {
    // A code of its own, because a failed type check on one entry must not end the loop through
    // the outer one.
    std::error_code typeEc;
    if (it->is_directory(typeEc)) custom.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order; sorting keeps the list the same from call to call.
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

// A custom board takes precedence over a system board in a folder of the same name. A custom
// manifest that is missing or does not parse falls through to the system root, but once it has
// parsed, a source that cannot be read fails the generation instead of falling through.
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
  // Tests the active set and not the selection, so a feature pulled in only as a dependency gets
  // its define as well. The lines follow manifest order, and a selected id that the manifest does
  // not know gives none.
  for (const auto& f : manifest->features)
    if (!f.define.empty() && active.count("FEATURE:" + f.id)) defines.push_back("#define " + f.define);

  auto sketch = TrimSource(source, active, defines, PrepareSettings(*manifest, req.userConfiguration));
  if (!sketch) return sketch.error();
  FirmwareGenerateResponse out;
  out.success = true;
  out.sourceCode = std::move(*sketch);
  // The id has passed IsBoardId, so the name holds no path separator: the board uno gives
  // firmware_uno.ino.
  out.filename = "firmware_" + id + ".ino";
  return out;
}

}  // namespace vm::inventory
