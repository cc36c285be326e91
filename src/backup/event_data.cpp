/*
 * Pulls a few status, error and reading values out of a JSON text while it is being parsed,
 * without keeping the document. DecodeEventData runs the parser, which reports each value to
 * EventDataReader. The reader keeps a stack of open containers, each with its latest key, and
 * SlotOf turns that position into the expected type and the target field. A type mismatch or a
 * syntax error stops the parse, and the result then holds nothing but the unreadable mark.
 */
#include "backup/event_data.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace vm::backup {
namespace {

// The objects whose members are looked at; every other container is passed over.
enum class Holder { Root, Inputs, Capture, Outputs, Raw, Standard, Other };

// What a member must be, and where its value goes.
enum class Want { Any, Text, Number, Object };
enum class Into { Nothing, Status, Error, ErrorMsg, OutputsError, RawVal, RawUnit, StandardVal };

// The defaults describe a member nobody asks about: any type is accepted, nothing is stored, and a
// container opened there is passed over with all its contents.
struct Slot {
  Want want = Want::Any;
  Into into = Into::Nothing;
  Holder opens = Holder::Other;  // for Want::Object
};

// The holder matters as much as the key: "error" fills Error at the root but OutputsError under
// "outputs". Slots with a type and no target are checked only, so {"inputs":{"resourceRole":5}}
// makes the whole data unreadable although the role is never stored.
Slot SlotOf(Holder h, std::string_view key) {
  switch (h) {
    case Holder::Root:
      if (key == "status") return {Want::Text, Into::Status};
      if (key == "error") return {Want::Text, Into::Error};
      if (key == "error_msg") return {Want::Text, Into::ErrorMsg};
      if (key == "inputs") return {Want::Object, Into::Nothing, Holder::Inputs};
      if (key == "outputs") return {Want::Object, Into::Nothing, Holder::Outputs};
      break;
    case Holder::Inputs:
      if (key == "sensor_capture") return {Want::Object, Into::Nothing, Holder::Capture};
      if (key == "resourceRole") return {Want::Text};
      break;
    case Holder::Capture:
      if (key == "start_val" || key == "end_val" || key == "delta") return {Want::Number};
      if (key == "unit") return {Want::Text};
      break;
    case Holder::Outputs:
      if (key == "reading_raw") return {Want::Object, Into::Nothing, Holder::Raw};
      if (key == "reading_standard") return {Want::Object, Into::Nothing, Holder::Standard};
      if (key == "error") return {Want::Text, Into::OutputsError};
      break;
    case Holder::Raw:
      if (key == "val") return {Want::Number, Into::RawVal};
      if (key == "unit") return {Want::Text, Into::RawUnit};
      break;
    case Holder::Standard:
      if (key == "val") return {Want::Number, Into::StandardVal};
      if (key == "unit") return {Want::Text};
      break;
    case Holder::Other:
      break;
  }
  return {};
}

class EventDataReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit EventDataReader(EventData& out) : out_(out) {}

  bool null() override { return Scalar(Kind::Null); }
  bool boolean(bool) override { return Scalar(Kind::Other); }
  // Integers are accepted wherever a number is wanted and become doubles, so those beyond 2^53 may
  // be rounded: 9007199254740993 becomes 9007199254740992.
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Number(v); }
  bool string(string_t& v) override {
    if (!Value(Kind::Text)) return false;
    // Text() falls back to RawUnit, so a string without a target has to be stopped here or it
    // would overwrite the unit.
    if (const Into into = Current().into; into != Into::Nothing) Text(into) = v;
    return true;
  }
  bool binary(binary_t&) override { return Scalar(Kind::Other); }
  bool start_object(std::size_t) override {
    if (frames_.empty()) {
      frames_.push_back({Holder::Root, false, {}});
      return true;
    }
    if (!Value(Kind::Object)) return false;
    // The slot is taken before the push, because afterwards Current() would describe the new,
    // still keyless frame.
    const Slot slot = Current();
    frames_.push_back({slot.want == Want::Object ? slot.opens : Holder::Other, false, {}});
    return true;
  }
  bool key(string_t& k) override {
    frames_.back().key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (frames_.empty()) return Unreadable();
    if (!Value(Kind::Other)) return false;
    // The frame is marked as an array so that its elements, which have no key, match no slot.
    // Objects inside it open as Other, so a "status" within a list is ignored.
    frames_.push_back({Holder::Other, true, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return Unreadable();
  }

 private:
  enum class Kind { Null, Text, Number, Object, Other };
  struct Frame {
    Holder holder;
    bool array;
    std::string key;
  };

  bool Unreadable() {
    out_.Readable = false;
    return false;
  }

  Slot Current() const {
    const Frame& f = frames_.back();
    if (f.array) return {};
    return SlotOf(f.holder, f.key);
  }

  // Checks a value against what its member must be; false (unreadable) on a mismatch.
  bool Value(Kind kind) {
    // This test precedes the one for null, so data consisting of just null is unreadable too,
    // whereas a null member passes.
    if (frames_.empty()) return Unreadable();  // the data is not an object
    const Slot slot = Current();
    if (kind == Kind::Null || slot.want == Want::Any) return true;
    const bool fits = (slot.want == Want::Text && kind == Kind::Text) ||
                      (slot.want == Want::Number && kind == Kind::Number) ||
                      (slot.want == Want::Object && kind == Kind::Object);
    return fits || Unreadable();
  }

  bool Scalar(Kind kind) {
    if (!Value(kind)) return false;
    if (kind == Kind::Null) Clear(Current().into);
    return true;
  }

  bool Number(double v) {
    if (!Value(Kind::Number)) return false;
    const Into into = Current().into;
    if (into == Into::RawVal) out_.RawVal = v;
    if (into == Into::StandardVal) out_.StandardVal = v;
    return true;
  }

  std::string& Text(Into into) {
    switch (into) {
      case Into::Status:
        return out_.Status;
      case Into::Error:
        return out_.Error;
      case Into::ErrorMsg:
        return out_.ErrorMsg;
      case Into::OutputsError:
        return out_.OutputsError;
      default:
        return out_.RawUnit;
    }
  }

  // A member written as null is as absent.
  void Clear(Into into) {
    // If a member is repeated, the later one counts: {"val":1,"val":null} leaves the reading
    // unset.
    if (into == Into::RawVal) out_.RawVal.reset();
    if (into == Into::StandardVal) out_.StandardVal.reset();
  }

  EventData& out_;
  std::vector<Frame> frames_;
};

}  // namespace

EventData DecodeEventData(const std::optional<std::string>& dataJson) {
  EventData out;
  // Blank data leaves Readable true, so callers have to look at Blank to tell it from an object
  // that has none of the members.
  if (!dataJson || TrimSpace(*dataJson).empty()) {
    out.Blank = true;
    return out;
  }
  EventDataReader reader(out);
  // The parser insists on the end of the text after the first value, so trailing characters make
  // the data unreadable.
  const bool parsed = nlohmann::json::sax_parse(*dataJson, &reader);
  if (!parsed || !out.Readable) {
    // Members read before the failure are already in out: {"status":"ok","outputs":3} fails after
    // Status was set. A fresh result keeps such partial values from the caller.
    EventData unreadable;
    unreadable.Readable = false;
    return unreadable;
  }
  return out;
}

}  // namespace vm::backup
