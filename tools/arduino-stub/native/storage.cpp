// The native board's flash: the firmware updater (a log and an image file), Preferences and
// EEPROM (in memory, and in files under VM_STUB_STATE_DIR so that they survive a restart).
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "EEPROM.h"
#include "Preferences.h"
#include "Update.h"
#include "runtime.h"

namespace {

// The room for an image: the boards' usual application partition.
constexpr size_t kImageCapacity = 0x140000;

// Opens and closes the log for each line, so a line is handed to the system before the program can
// restart or exit. Append mode keeps the lines of earlier runs. With no log set, or one that
// cannot be opened, the line is dropped silently.
void UpdateLog(const std::string& line) {
  const auto path = vmstub::Env("VM_STUB_UPDATE_LOG");
  if (!path || path->empty()) return;
  std::FILE* f = std::fopen(path->c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// Puts the image beside the log, as the log's path plus ".bin". Truncating matters when a shorter
// image follows a longer one, since the old tail would otherwise remain. Having no log counts as
// success, so end() can commit without one.
bool WriteImage(const std::vector<uint8_t>& image) {
  const auto path = vmstub::Env("VM_STUB_UPDATE_LOG");
  if (!path || path->empty()) return true;
  std::ofstream out(*path + ".bin", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return static_cast<bool>(out);
}

}  // namespace

UpdateClass Update;

// The running check comes first, so a second begin() leaves the update in progress and its error
// state untouched. After that, the old image and error are dropped even if the new size is
// refused.
bool UpdateClass::begin(size_t size, int) {
  if (running_) return false;
  error_ = UPDATE_ERROR_OK;
  image_.clear();
  if (size == 0) {
    error_ = UPDATE_ERROR_SIZE;
    return false;
  }
  if (size != UPDATE_SIZE_UNKNOWN && size > kImageCapacity) {
    error_ = UPDATE_ERROR_SPACE;
    return false;
  }
  // An unknown size becomes the full capacity, which gives remaining() a limit to enforce.
  // isFinished() then holds only at 0x140000 bytes, so a smaller image needs end(true).
  size_ = size == UPDATE_SIZE_UNKNOWN ? kImageCapacity : size;
  running_ = true;
  UpdateLog("begin " + std::to_string(size));
  return true;
}

// Takes a chunk whole or not at all. With size 10 and 8 bytes held, a chunk of 3 exceeds the 2
// remaining, so the whole update fails and the 8 bytes are dropped too.
size_t UpdateClass::write(uint8_t* data, size_t len) {
  if (!running_ || hasError()) return 0;
  if (len > remaining()) {
    fail(UPDATE_ERROR_SPACE);
    return 0;
  }
  image_.insert(image_.end(), data, data + len);
  UpdateLog("write " + std::to_string(len));
  return len;
}

// Feeds write() until the expected size is reached or a step fails. After a failure the count
// still tells what was accepted earlier, although fail() has dropped the image, so callers must
// check the error as well.
size_t UpdateClass::writeStream(Stream& data) {
  size_t written = 0;
  uint8_t buf[4096];
  while (running_ && remaining() > 0) {
    // Never asks for more than still fits, so write() cannot overshoot: with 5000 bytes left, it
    // asks for 4096 and, if they all come, then for 904.
    const size_t want = std::min(sizeof buf, remaining());
    size_t got = data.readBytes(buf, want);
    // An empty read gets one more try after a pause. Two in a row fail the update with the stream
    // error.
    if (got == 0) {
      vmstub::SleepMs(100);
      got = data.readBytes(buf, want);
      if (got == 0) {
        fail(UPDATE_ERROR_STREAM);
        break;
      }
    }
    if (write(buf, got) != got) break;
    written += got;
  }
  return written;
}

// A short image is an abort unless evenIfRemaining is set. The image is written before the state
// changes, so a failed write still goes through fail() as a running update.
bool UpdateClass::end(bool evenIfRemaining) {
  if (!running_ || hasError()) return false;
  if (!isFinished() && !evenIfRemaining) {
    fail(UPDATE_ERROR_ABORT);
    return false;
  }
  if (!WriteImage(image_)) {
    fail(UPDATE_ERROR_WRITE);
    return false;
  }
  // Shrinks the expected size to what came, so an image of 700 bytes begun with unknown size now
  // reports 700 of 700 and isFinished() holds. The image stays in memory until the next begin().
  size_ = image_.size();
  running_ = false;
  UpdateLog("commit " + std::to_string(image_.size()));
  return true;
}

void UpdateClass::abort() {
  if (running_) fail(UPDATE_ERROR_ABORT);
}

// The log line needs the byte count, so it is written before the image is cleared. The error
// outlives the update and stays until begin() or clearError().
void UpdateClass::fail(uint8_t error) {
  error_ = error;
  if (!running_) return;
  UpdateLog("abort " + std::to_string(image_.size()));
  running_ = false;
  image_.clear();
  size_ = 0;
}

bool UpdateClass::isRunning() { return running_; }
// The test for a size above zero keeps a failed or not yet begun update, where both counts are 0,
// from looking finished.
bool UpdateClass::isFinished() { return size_ > 0 && image_.size() == size_; }
bool UpdateClass::hasError() { return error_ != UPDATE_ERROR_OK; }
uint8_t UpdateClass::getError() { return error_; }
void UpdateClass::clearError() { error_ = UPDATE_ERROR_OK; }
size_t UpdateClass::size() { return size_; }
size_t UpdateClass::progress() { return image_.size(); }
// Cannot wrap below zero, because write() refuses a chunk larger than this.
size_t UpdateClass::remaining() { return running_ ? size_ - image_.size() : 0; }

// ---------------------------------------------------------------------------------------------
// Preferences: namespaces of typed values. The file of a namespace holds one value a line:
// type, key and value, the last two in hex.

namespace {

constexpr size_t kNameMax = 15;  // longest namespace or key name the flash store takes

// The getters compare the type, so a value stored by putUInt reads as the default through
// getUChar.
struct Value {
  char type;  // 'b' uchar, 'u' uint, 's' text
  std::string bytes;
};
using Namespace = std::map<std::string, Value>;

// Built on the first call, so it is ready even for constructors of other globals. The Preferences
// objects share it: two open on one namespace see each other's changes at once.
std::map<std::string, Namespace>& Namespaces() {
  static std::map<std::string, Namespace> all;
  return all;
}

// Iterating as unsigned char keeps bytes from 0x80 up from giving a negative index. "K" (0x4B)
// becomes "4b".
std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Accepts just the lower-case digits Hex() writes: "4b" gives 4 * 16 + 11 = 75. On failure `out`
// may hold a partial result, so callers must not use it.
bool Unhex(const std::string& h, std::string& out) {
  if (h.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    const auto nib = [](char c) { return c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= '0' && c <= '9' ? c - '0' : -1; };
    const int hi = nib(h[i]), lo = nib(h[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Hex keeps characters such as '/' in a name out of the path: "net" is kept in prefs-6e6574.txt.
// The result is empty when there is no state directory.
std::string NamespaceFile(const std::string& ns) { return vmstub::StatePath("prefs-" + Hex(ns) + ".txt"); }

// The namespace as stored; loaded from its file the first time it is asked for.
Namespace* Find(const std::string& ns, bool create) {
  auto& all = Namespaces();
  // A namespace is read from disk once, and later changes to its file go unnoticed. The returned
  // pointer stays valid while other namespaces are added, because a std::map does not move its
  // nodes.
  auto it = all.find(ns);
  if (it != all.end()) return &it->second;
  const std::string path = NamespaceFile(ns);
  std::ifstream in(path);
  if (path.empty() || !in) {
    if (!create) return nullptr;
    return &all[ns];
  }
  Namespace loaded;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, key, value, k, v;
    if (!(fields >> type >> key)) continue;
    // An empty text is written as nothing after the key, so this read may fail and leave `value`
    // empty. "s 6b " therefore loads as key "k" with an empty text.
    fields >> value;
    // A damaged line is skipped and the rest still load. If a key appears twice, the later line
    // wins.
    if (type.size() != 1 || !Unhex(key, k) || !Unhex(value, v)) continue;
    loaded[k] = Value{type[0], v};
  }
  return &(all[ns] = std::move(loaded));
}

// Writes the whole namespace to a temporary file and then renames it, so a stop midway leaves the
// previous file in place. Without a state directory the values live in memory only.
void Save(const std::string& ns) {
  const std::string path = NamespaceFile(ns);
  if (path.empty()) return;
  const Namespace* values = Find(ns, true);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [key, value] : *values) out << value.type << ' ' << Hex(key) << ' ' << Hex(value.bytes) << '\n';
    if (!out) return;
  }
  // The block above has closed the stream, so its buffer is flushed before the file takes the real
  // name.
  std::rename(tmp.c_str(), path.c_str());
}

bool ValidName(const char* name) { return name != nullptr && *name != '\0' && strlen(name) <= kNameMax; }

// Copies the value in the machine's own byte order. On a little-endian host the uint32_t 258 is
// stored as 02 01 00 00, so state files suit hosts of the same order.
template <typename T>
std::string Bytes(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

Preferences::~Preferences() { end(); }

// Read-only opens only a namespace that exists, as on the board.
bool Preferences::begin(const char* name, bool readOnly, const char*) {
  // Closing first means a failed begin() leaves the object closed, not still on its former
  // namespace.
  end();
  if (!ValidName(name)) return false;
  if (Find(name, !readOnly) == nullptr) return false;
  ns_ = name;
  readOnly_ = readOnly;
  open_ = true;
  return true;
}

void Preferences::end() { open_ = false; }

bool Preferences::clear() {
  if (!open_ || readOnly_) return false;
  // Find() with `create` set does not return null, so the result is used unchecked here and in the
  // methods below.
  Find(ns_, true)->clear();
  Save(ns_);
  return true;
}

// Removing an absent key answers false and leaves the file alone.
bool Preferences::remove(const char* key) {
  if (!open_ || readOnly_ || !ValidName(key)) return false;
  if (Find(ns_, true)->erase(key) == 0) return false;
  Save(ns_);
  return true;
}

bool Preferences::isKey(const char* key) {
  if (!open_ || !ValidName(key)) return false;
  return Find(ns_, true)->count(key) != 0;
}

size_t Preferences::putUChar(const char* key, uint8_t value) {
  if (!open_ || readOnly_ || !ValidName(key)) return 0;
  (*Find(ns_, true))[key] = Value{'b', Bytes(value)};
  Save(ns_);
  return 1;
}

size_t Preferences::putUInt(const char* key, uint32_t value) {
  if (!open_ || readOnly_ || !ValidName(key)) return 0;
  (*Find(ns_, true))[key] = Value{'u', Bytes(value)};
  Save(ns_);
  return 4;
}

// Answers the length without the terminator, so storing an empty text gives 0, the same as a
// refusal.
size_t Preferences::putString(const char* key, const char* value) {
  if (!open_ || readOnly_ || !ValidName(key) || value == nullptr) return 0;
  (*Find(ns_, true))[key] = Value{'s', value};
  Save(ns_);
  return strlen(value);
}

uint8_t Preferences::getUChar(const char* key, uint8_t defaultValue) {
  if (!open_ || !ValidName(key)) return defaultValue;
  const Namespace* values = Find(ns_, true);
  const auto it = values->find(key);
  // The length is checked as well as the type, because the value may come from a file with too few
  // or too many bytes.
  if (it == values->end() || it->second.type != 'b' || it->second.bytes.size() != 1) return defaultValue;
  return static_cast<uint8_t>(it->second.bytes[0]);
}

uint32_t Preferences::getUInt(const char* key, uint32_t defaultValue) {
  if (!open_ || !ValidName(key)) return defaultValue;
  const Namespace* values = Find(ns_, true);
  const auto it = values->find(key);
  if (it == values->end() || it->second.type != 'u' || it->second.bytes.size() != 4) return defaultValue;
  uint32_t v;
  memcpy(&v, it->second.bytes.data(), 4);
  return v;
}

// The answer counts the terminator: "abc" gives 4. A buffer of 3 is left untouched and gives 0,
// since text is not cut to fit.
size_t Preferences::getString(const char* key, char* value, size_t maxLen) {
  if (!open_ || !ValidName(key) || value == nullptr) return 0;
  const Namespace* values = Find(ns_, true);
  const auto it = values->find(key);
  if (it == values->end() || it->second.type != 's') return 0;
  const size_t len = it->second.bytes.size() + 1;
  if (len > maxLen) return 0;
  memcpy(value, it->second.bytes.c_str(), len);
  return len;
}

String Preferences::getString(const char* key, const String& defaultValue) {
  if (!open_ || !ValidName(key)) return defaultValue;
  const Namespace* values = Find(ns_, true);
  const auto it = values->find(key);
  if (it == values->end() || it->second.type != 's') return defaultValue;
  return String(it->second.bytes.c_str());
}

// ---------------------------------------------------------------------------------------------
// EEPROM: a RAM copy sized by begin(); commit() stores it. Erased cells read 0xFF.

namespace {
constexpr size_t kEepromMax = 4096;
}

EEPROMClass EEPROM;

// Copies the part both sizes share. With 100 bytes stored and begin(512), cells 100 to 511 keep
// the erased value.
void EEPROMClass::load() {
  loaded_ = true;
  const std::string path = vmstub::StatePath("eeprom.bin");
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t i = 0; i < data_.size() && i < stored.size(); ++i) data_[i] = stored[i];
}

// A size outside 1 to 4096 is ignored and leaves the present copy as it is. A valid one rebuilds
// the copy from the file, losing writes that were not committed.
void EEPROMClass::begin(size_t size) {
  if (size == 0 || size > kEepromMax) return;
  data_.assign(size, 0xFF);
  loaded_ = false;
  load();
}

// With no state directory the RAM copy is all there is, so committing succeeds.
bool EEPROMClass::commit() {
  if (data_.empty()) return false;
  const std::string path = vmstub::StatePath("eeprom.bin");
  if (path.empty()) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
  return static_cast<bool>(out);
}

// Commits before clearing. From then on length() is 0, reads give 0 and writes are ignored until
// begin() is called again.
bool EEPROMClass::end() {
  const bool ok = commit();
  data_.clear();
  return ok;
}

uint8_t EEPROMClass::read(int address) {
  // The sign is tested before the cast, which would turn -1 into a huge index. Outside the range
  // the answer is 0, not the erased value 0xFF.
  if (address < 0 || static_cast<size_t>(address) >= data_.size()) return 0;
  return data_[static_cast<size_t>(address)];
}

void EEPROMClass::write(int address, uint8_t value) {
  if (address < 0 || static_cast<size_t>(address) >= data_.size()) return;
  data_[static_cast<size_t>(address)] = value;
}

size_t EEPROMClass::length() { return data_.size(); }
