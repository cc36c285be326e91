/*
 * Turns config.yaml and the environment into one typed Config, and masks or restores the secrets
 * in the file's text when it is shown or edited. Load walks a table of keys, takes each key's last
 * value in the file, lets a non-empty variable replace it, and decodes the text into the field the
 * table points at. LoadConfig runs once at start-up and stores the result in a single static
 * record, which Get and Mutable hand out by reference. SaveConfigFile works on the file alone: it
 * leaves that record as it is, so saved settings take effect only when the file is loaded again.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>
#include <set>
#include <variant>

#include "core/config_file.h"
#include "core/config_secrets.h"
#include "core/log.h"

namespace vm::config {

// Names no hardware section and no vml.viewer_code; when this file is loaded, those fields keep
// the initial values given in Config.
const char* const kDefaultConfigYaml =
    "server:\n"
    "  port: \"8080\"\n"
    "  mode: release\n"
    "  open_browser: true\n"
    "\n"
    "database:\n"
    "  path: \"vornamarksDB.db\"\n"
    "\n"
    "notifications:\n"
    "  enabled: false\n"
    "  encryptionKey: \"\"\n"
    "\n"
    "mqtt:\n"
    "  enabled: true\n"
    "  port: 1883\n"
    "\n"
    "mcp:\n"
    "  enabled: true\n"
    "  authToken: \"\"\n"
    "\n"
    "agent:\n"
    "  enabled: true\n"
    "  authToken: \"\"\n"
    "  rateLimit: 60\n"
    "  permissionLevel: \"read\"\n"
    "\n"
    "vml:\n"
    "  enabled: false\n"
    "  hub_url: \"\"\n"
    "  cluster_secret: \"\"\n"
    "  node_label: \"\"\n";

namespace {

using detail::EqualFold;
using FieldRef = std::variant<std::string*, int*, bool*>;

// One row ties a file key to its field. `field` returns a pointer into the Config it is given, and
// the pointer's type selects the decoder, so a row needs no separate type tag.
struct KeyDef {
  std::string_view section;
  std::string_view member;
  // False means the environment is consulted only if the file mentions the key, even with an empty
  // value.
  bool hasDefault;
  FieldRef (*field)(Config&);
};

// Every key the program reads, in the order of the record. The serial port has no default, so
// the environment overrides it only when the file names it.
const std::vector<KeyDef>& Keys() {
  // Load looks up nothing but these rows: a key in the file without a row is ignored silently, and
  // a new Config field keeps its initial value until it gets one. Decoding errors are also
  // reported in this order.
  static const std::vector<KeyDef> keys = {
      {"server", "port", true, [](Config& c) -> FieldRef { return &c.Server.Port; }},
      {"server", "mode", true, [](Config& c) -> FieldRef { return &c.Server.Mode; }},
      {"server", "open_browser", true, [](Config& c) -> FieldRef { return &c.Server.OpenBrowser; }},
      {"database", "path", true, [](Config& c) -> FieldRef { return &c.Database.Path; }},
      {"hardware", "serialPort", false, [](Config& c) -> FieldRef { return &c.Hardware.SerialPort; }},
      {"hardware", "baudRate", true, [](Config& c) -> FieldRef { return &c.Hardware.BaudRate; }},
      {"notifications", "enabled", true, [](Config& c) -> FieldRef { return &c.Notifications.Enabled; }},
      {"notifications", "encryptionKey", true, [](Config& c) -> FieldRef { return &c.Notifications.EncryptionKey; }},
      {"mcp", "enabled", true, [](Config& c) -> FieldRef { return &c.MCP.Enabled; }},
      {"mcp", "authToken", true, [](Config& c) -> FieldRef { return &c.MCP.AuthToken; }},
      {"agent", "enabled", true, [](Config& c) -> FieldRef { return &c.AgentGateway.Enabled; }},
      {"agent", "authToken", true, [](Config& c) -> FieldRef { return &c.AgentGateway.AuthToken; }},
      {"agent", "rateLimit", true, [](Config& c) -> FieldRef { return &c.AgentGateway.RateLimit; }},
      {"agent", "permissionLevel", true, [](Config& c) -> FieldRef { return &c.AgentGateway.PermissionLevel; }},
      {"mqtt", "enabled", true, [](Config& c) -> FieldRef { return &c.MQTT.Enabled; }},
      {"mqtt", "port", true, [](Config& c) -> FieldRef { return &c.MQTT.Port; }},
      {"vml", "enabled", true, [](Config& c) -> FieldRef { return &c.VML.Enabled; }},
      {"vml", "hub_url", true, [](Config& c) -> FieldRef { return &c.VML.HubURL; }},
      {"vml", "cluster_secret", true, [](Config& c) -> FieldRef { return &c.VML.ClusterSecret; }},
      {"vml", "node_label", true, [](Config& c) -> FieldRef { return &c.VML.NodeLabel; }},
      {"vml", "viewer_code", true, [](Config& c) -> FieldRef { return &c.VML.ViewerCode; }},
  };
  return keys;
}

// The dotted name serves in error messages and, upper-cased, as the environment variable:
// agent.rateLimit is overridden by AGENT.RATELIMIT, with the dot kept.
std::string KeyName(const KeyDef& k) { return std::string(k.section) + "." + std::string(k.member); }

// Changes ASCII letters only, so variable names do not depend on the process locale.
std::string Upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Copies the value, because the pointer from getenv can be invalidated by a later change to the
// environment.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// A scalar as the decoder sees it: its text, and whether it was written plain (unquoted), in
// which case YAML reads numbers and booleans from it.
struct Raw {
  std::string text;
  // Values from the environment are always treated as not plain, so they get the stricter decoding
  // of quoted text.
  bool plain = false;
};

// An integer written with an optional sign and a 0x, 0o or 0b prefix, or in decimal.
std::optional<long long> ParseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with something after it: 0x1F is 31, while a bare 0x stays decimal and
  // fails at the x. A leading zero alone does not mean octal, so 010 is ten.
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // The whole text must be used up, so 12ab is refused and not read as 12. A second sign fails
  // too, since an unsigned from_chars accepts none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // The negative range reaches one further than the positive one. That extreme is returned as a
  // constant below, because its magnitude does not fit a long long and could not be negated.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (negative)
    return magnitude == kMax + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

// A plain YAML float (1.5, -2e3, .inf, .nan).
std::optional<double> ParseYamlFloat(const std::string& s) {
  // Also matches plain integers such as 42, so callers that treat integers differently must try
  // ParseInteger as well.
  static const std::regex number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  static const std::regex inf(R"([-+]?\.(inf|Inf|INF))");
  static const std::regex nan(R"(\.(nan|NaN|NAN))");
  if (std::regex_match(s, number)) return std::strtod(s.c_str(), nullptr);
  if (std::regex_match(s, inf)) return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (std::regex_match(s, nan)) return std::nan("");
  return std::nullopt;
}

// Narrower than ParseBoolText: t, f, 1 and 0 are not booleans here, which lets DecodeInt read a
// plain 1 or 0 as a number.
std::optional<bool> ParseYamlBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// The written forms of a boolean accepted from a text.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Returns an error text, or nothing on success, and writes `out` only on success. A plain true
// becomes 1, but the same word in quotes or from the environment is an error; an empty quoted text
// gives 0.
std::optional<std::string> DecodeInt(const Raw& r, const std::string& key, int* out) {
  auto fits = [&](long double v) -> std::optional<std::string> {
    // Written as a negated range test so that NaN, for which each comparison is false, is refused
    // too. The check must precede the cast, which is undefined for a value outside int.
    if (!(v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())) {
      return "'" + key + "' value '" + r.text + "' is out of range for int";
    }
    *out = static_cast<int>(v);
    return std::nullopt;
  };
  if (r.plain) {
    if (auto b = ParseYamlBool(r.text)) {
      *out = *b ? 1 : 0;
      return std::nullopt;
    }
    // Floats lose their fraction towards zero: 1.9 gives 1, -1.9 gives -1 and 1e3 gives 1000. An
    // integer too long for ParseInteger also lands here, so it is reported as out of range and not
    // as unparsable.
    if (auto f = ParseYamlFloat(r.text); f && !ParseInteger(r.text)) return fits(std::trunc(*f));
  }
  if (r.text.empty()) {
    *out = 0;
    return std::nullopt;
  }
  if (auto i = ParseInteger(r.text)) return fits(static_cast<long double>(*i));
  return "'" + key + "' cannot parse '" + r.text + "' as int";
}

std::optional<std::string> DecodeBool(const Raw& r, const std::string& key, bool* out) {
  if (r.text.empty()) {
    *out = false;
    return std::nullopt;
  }
  // Tried for both quoted and plain text; only plain text goes on to the numeric forms, where any
  // non-zero number is true. So a plain 2 or 0.5 is true, while a quoted "2" is an error.
  if (auto b = ParseBoolText(r.text)) {
    *out = *b;
    return std::nullopt;
  }
  if (r.plain) {
    if (auto i = ParseInteger(r.text)) {
      *out = *i != 0;
      return std::nullopt;
    }
    if (auto f = ParseYamlFloat(r.text)) {
      *out = *f != 0;
      return std::nullopt;
    }
  }
  return "'" + key + "' cannot parse '" + r.text + "' as bool";
}

// A string field takes the text exactly as written and cannot fail, so an unquoted port 8080
// becomes the string 8080.
std::optional<std::string> Decode(FieldRef field, const Raw& r, const std::string& key) {
  if (auto* s = std::get_if<std::string*>(&field)) {
    **s = r.text;
    return std::nullopt;
  }
  if (auto* i = std::get_if<int*>(&field)) return DecodeInt(r, key, *i);
  return DecodeBool(r, key, std::get<bool*>(field));
}

const char* KindName(FieldRef field) {
  if (std::holds_alternative<std::string*>(field)) return "string";
  if (std::holds_alternative<int*>(field)) return "int";
  return "bool";
}

const char* NodeKind(const detail::YamlNode& n) {
  if (n.IsMap()) return "a map";
  if (n.IsSequence()) return "a list";
  return "a scalar";
}

// The node counts lines and columns from zero; the message counts from one, as editors do.
std::string PositionedError(const detail::YamlNode& n, const std::string& msg) {
  return "yaml: line " + std::to_string(n.Line() + 1) + ", column " + std::to_string(n.Column() + 1) + ": " + msg;
}

// Built on first use and never replaced, only assigned to, so references from Get and Mutable stay
// valid. Before LoadConfig it holds the initial values of Config.
Config& Storage() {
  static Config c;
  return c;
}

}  // namespace

// The VML members keep their lower-case file names, unlike the other sections. The secrets are
// included in clear, so output meant for display goes through MaskedJson.
json::Value ToJson(const Config& c) {
  json::Value v = json::Value::object();
  v["Server"] = {{"Port", c.Server.Port}, {"Mode", c.Server.Mode}, {"OpenBrowser", c.Server.OpenBrowser}};
  v["Database"] = {{"Path", c.Database.Path}};
  v["Hardware"] = {{"SerialPort", c.Hardware.SerialPort}, {"BaudRate", c.Hardware.BaudRate}};
  v["Notifications"] = {{"Enabled", c.Notifications.Enabled}, {"EncryptionKey", c.Notifications.EncryptionKey}};
  v["MCP"] = {{"Enabled", c.MCP.Enabled}, {"AuthToken", c.MCP.AuthToken}};
  v["AgentGateway"] = {{"Enabled", c.AgentGateway.Enabled},
                       {"AuthToken", c.AgentGateway.AuthToken},
                       {"RateLimit", c.AgentGateway.RateLimit},
                       {"PermissionLevel", c.AgentGateway.PermissionLevel}};
  v["MQTT"] = {{"Enabled", c.MQTT.Enabled}, {"Port", c.MQTT.Port}};
  v["VML"] = {{"enabled", c.VML.Enabled},
              {"hub_url", c.VML.HubURL},
              {"cluster_secret", c.VML.ClusterSecret},
              {"node_label", c.VML.NodeLabel},
              {"viewer_code", c.VML.ViewerCode}};
  return v;
}

json::Value MaskedJson(const Config& c) {
  json::Value v = ToJson(c);
  const std::string mask(detail::kMaskWord);
  // The names must match ToJson's spelling exactly, or that secret stays readable; a new secret
  // field needs a call below. Empty values stay empty, so a reader can tell an unset secret from a
  // set one.
  auto maskField = [&](const char* section, const char* member) {
    auto& f = v[section][member];
    if (f.is_string() && !f.get<std::string>().empty()) f = mask;
  };
  maskField("Notifications", "EncryptionKey");
  maskField("MCP", "AuthToken");
  maskField("AgentGateway", "AuthToken");
  maskField("VML", "cluster_secret");
  maskField("VML", "viewer_code");
  return v;
}

LoadResult Load(const LoadOptions& options) {
  LoadResult r;
  const EnvLookup env = options.env ? options.env : EnvLookup(ProcessEnv);
  // Returns a copy of the result so far; its config still holds the initial values, as decoding
  // has not begun.
  auto fatal = [&](const std::string& err) {
    r.exitCode = 1;
    r.stderrText += "Fatal error config file: " + err + " \n";
    return r;
  };

  std::string found;
  // The working folder wins over its config subfolder. A directory with the file's name is passed
  // over.
  for (const auto& candidate : {detail::JoinPath(options.workDir, "config.yaml"),
                                detail::JoinPath(detail::JoinPath(options.workDir, "config"), "config.yaml")}) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      found = candidate;
      break;
    }
  }

  detail::YamlNode root;
  if (found.empty()) {
    r.stderrText += log::StderrLine("Config file not found, creating default config.yaml");
    auto written = detail::WriteFileAtomic(detail::JoinPath(options.workDir, "config.yaml"), kDefaultConfigYaml, 0600);
    // Failing to write the default is only reported; start-up continues. Either way root stays
    // null, so this run uses Config's initial values and the environment, not the text just
    // written.
    if (written) {
      r.wroteDefault = true;
    } else {
      r.stderrText += log::StderrLine("Failed to create default config: " + written.error().Message());
    }
  } else {
    auto text = detail::ReadTextFile(found);
    if (!text) return fatal(text.error().Message());
    auto parsed = detail::ParseYaml(*text);
    if (!parsed) return fatal(parsed.error().Message());
    root = *parsed;
    // An empty file parses to null and is accepted: each setting then keeps its initial value
    // unless a variable overrides it.
    if (!root.IsNull() && !root.IsMap()) return fatal(PositionedError(root, "the top level is not a map"));
    r.loadedFrom = found;
  }

  Config cfg;
  std::vector<std::string> errors;
  std::set<std::string> badSections;
  // Errors are gathered over all keys, so one start shows every bad setting.
  for (const auto& k : Keys()) {
    const std::string key = KeyName(k);
    FieldRef field = k.field(cfg);
    bool inFile = false;
    std::optional<Raw> raw;
    // A section or member may match more than once; each later match replaces the earlier, and a
    // later empty value brings the default back.
    for (const detail::YamlNode& sec : detail::FindSections(root, k.section)) {
      if (sec.IsNull()) continue;
      if (!sec.IsMap()) {
        // The same section is visited once per key, so the set keeps a scalar under mcp, which has
        // two keys, from being reported twice.
        if (badSections.insert(std::string(k.section)).second) {
          errors.push_back("'" + std::string(k.section) + "' expected a map, got " + NodeKind(sec));
        }
        continue;
      }
      for (const detail::Entry& e : detail::FindMembers(sec, k.member)) {
        inFile = true;
        if (e.value.IsNull()) {
          raw.reset();  // an empty value leaves the default
        } else if (e.value.IsScalar()) {
          raw = Raw{e.value.Scalar(), e.value.Tag() == "?"};
        } else {
          raw.reset();
          // The error stands even if a variable then supplies a usable value.
          errors.push_back("'" + key + "' expected a " + KindName(field) + ", got " + NodeKind(e.value));
        }
      }
    }
    if (k.hasDefault || inFile) {
      // An empty variable counts as unset.
      if (auto e = env(Upper(key)); e && !e->empty()) raw = Raw{*e, false};
    }
    // With no raw value the field is left untouched, which is how the initial values in Config act
    // as defaults.
    if (raw) {
      if (auto err = Decode(field, *raw, key)) errors.push_back(*err);
    }
  }
  if (!errors.empty()) {
    std::string text = std::to_string(errors.size()) + " error(s) decoding:\n";
    for (const auto& e : errors) text += "\n* " + e;
    r.exitCode = 1;
    r.stderrText += "Unable to decode into struct, " + text + "\n";
    return r;
  }
  r.config = std::move(cfg);
  return r;
}

// Assigns the shared record without a lock, so it must run before other threads read settings.
// Messages are printed even when loading succeeds, such as the notice about a new default file.
void LoadConfig() {
  LoadResult r = Load(LoadOptions{});
  if (!r.stderrText.empty()) {
    std::fputs(r.stderrText.c_str(), stderr);
    std::fflush(stderr);
  }
  if (r.exitCode != 0) std::exit(r.exitCode);
  Storage() = std::move(r.config);
}

const Config& Get() { return Storage(); }
Config& Mutable() { return Storage(); }
std::mutex& VmlMutex() {
  static std::mutex mu;
  return mu;
}

// Edits the original text in place of writing the parsed tree back. Each edit carries the entry,
// the quoted text to put there and the plain value it stands for; any failure returns an error and
// no text.
Result<std::string> TryMaskRawYaml(const std::string& rawYaml) {
  auto docs = detail::ParseYamlAll(rawYaml);
  if (!docs) return Error("invalid YAML syntax: " + docs.error().Message());
  std::vector<detail::Edit> edits;
  auto quotedMask = detail::YamlDoubleQuoted(detail::kMaskWord);
  if (!quotedMask) return Error("secret values could not be masked: " + quotedMask.error().Message());
  const std::string& quoted = *quotedMask;
  // Later documents are never read as settings, but they are masked the same way.
  for (const auto& doc : *docs) {
    for (const auto& s : detail::SecretKeys()) {
      for (auto& e : detail::FindEntries(doc, s.section, s.member)) {
        if (detail::HasContent(e.value)) edits.push_back({e, quoted, std::string(detail::kMaskWord)});
      }
    }
  }
  auto masked = detail::ApplyEdits(rawYaml, *docs, edits);
  if (!masked) return Error("secret values could not be masked: " + masked.error().Message());
  return masked;
}

// On failure the answer is empty and never the input, which could still hold readable secrets.
std::string MaskRawYaml(const std::string& rawYaml) {
  auto masked = TryMaskRawYaml(rawYaml);
  return masked ? *masked : std::string();
}

std::mutex& ConfigFileMutex() {
  static std::mutex mu;
  return mu;
}

Status SaveConfigFile(const std::string& rawYaml, const std::string& workDir) {
  // The mutex is not recursive: a caller already holding ConfigFileMutex would deadlock here. It
  // is held from the first read to the write.
  std::lock_guard fileLock(ConfigFileMutex());
  auto docs = detail::ParseYamlAll(rawYaml);
  if (!docs) return Error("invalid YAML syntax: " + docs.error().Message());
  // Only the first document must be a map, the same rule Load applies; an empty text passes.
  if (!docs->empty() && !docs->front().IsNull() && !docs->front().IsMap()) {
    return Error("invalid YAML syntax: " + PositionedError(docs->front(), "the top level is not a map"));
  }
  const std::string path = detail::JoinPath(workDir, "config.yaml");

  std::vector<detail::Edit> edits;
  std::optional<detail::YamlNode> current;
  for (const auto& doc : *docs) {
    for (const auto& s : detail::SecretKeys()) {
      for (auto& e : detail::FindEntries(doc, s.section, s.member)) {
        // Any other value is a new secret and is kept as submitted. The mask word itself therefore
        // cannot be stored as a secret.
        if (!e.value.IsScalar() || e.value.Scalar() != detail::kMaskWord) continue;
        // The current file is read at most once, and only when a masked value turns up.
        if (!current) {
          auto text = detail::ReadTextFile(path);
          auto parsed = text ? detail::ParseYaml(*text) : Result<detail::YamlNode>(text.error());
          current = parsed ? *parsed : detail::YamlNode();
        }
        // The value the file holds now; none there means an empty value, never the mask word.
        std::string value;
        auto held = detail::FindEntries(*current, s.section, s.member);
        // Takes the last match, as Load does, so the restored secret is the one in force when a
        // key is repeated.
        if (!held.empty() && held.back().value.IsScalar()) value = held.back().value.Scalar();
        auto quoted = detail::YamlDoubleQuoted(value);
        if (!quoted) {
          return Error("failed to save config.yaml: masked secrets could not be restored: " + quoted.error().Message());
        }
        edits.push_back({e, *quoted, value});
      }
    }
  }
  auto restored = detail::ApplyEdits(rawYaml, *docs, edits);
  if (!restored) {
    return Error("failed to save config.yaml: masked secrets could not be restored: " + restored.error().Message());
  }

  // Mode 0600 limits the file to its owner, since the restored secrets are in it in clear.
  auto written = detail::WriteFileAtomic(path, *restored, 0600);
  if (!written) return Error::Wrap("failed to save config.yaml: ", written.error());
  return Status::Ok();
}

}  // namespace vm::config
