#pragma once
// What the blocks share: reading their parameter records out of a node's "params" by the
// decoder's rules and wording, the time units their parameters name, building the maps of their
// events and results, and the text forms their console lines use.
//
//   ParamReader r(node.Params, "LoopBlockParams");
//   r.Text("limitMode", p.LimitMode);
//   r.Dynamic("count", p.Count);
//   if (Status s = r.Done(); !s) return Error::Wrap("invalid params for LOOP block: ", s.error());
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "automation/block.h"
#include "automation/dynamic_value.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::automation {

// Decodes the members of one parameter record: a key matches exactly, else ignoring letter case;
// null or an absent key leaves the field as it is; a member of the wrong kind is the record's
// decoding error, worded as the decoder words it ("json: cannot unmarshal number 5 into field
// IfBlockParams.operator of type string"); the first one found is kept and later reads do nothing.
// Params that are neither an object nor null fail.
class ParamReader {
 public:
  // Reads `params` in place: it must outlive the reader.
  ParamReader(const json::Value& params, std::string_view record);
  ParamReader(json::Value&& params, std::string_view record) = delete;

  void Text(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  // A whole number in the int64 range.
  void Int(std::string_view key, std::int64_t& out);
  // Any number.
  void Number(std::string_view key, double& out);
  // Any number; absent and null stay nullopt, which is not the same as 0.
  void Number(std::string_view key, std::optional<double>& out);
  // Any value, as it is.
  void Raw(std::string_view key, json::Value& out);
  void Dynamic(std::string_view key, DynamicValue& out);

  Status Done() const { return err_; }

 private:
  const json::Value* Member(std::string_view key) const;
  void Fail(const json::Value& v, std::string_view key, std::string_view type);

  const json::Value& params_;
  std::string record_;
  Status err_;
};

// `value` in the time unit `unit` ("ms", "sec", "min", "hours"; empty means "ms") as whole
// milliseconds, cut toward zero. An unknown unit or a value that is not finite gives zero.
std::chrono::milliseconds TimeUnitDuration(std::string_view unit, double value);

// A duration in seconds: whole seconds plus the remainder in nanoseconds divided by 10^9.
double Seconds(std::chrono::nanoseconds d);

// A map (members in ascending key order, as json::Map keeps them) built in one go, each value
// moved in: event data is built on every block, so members given in key order are appended
// without sorting, searching or copying. A member given out of order still lands in its place,
// and a key given twice keeps the later value.
//
//   json::Value data = MapBuilder(2).Add("duration", 1.5).Add("message", std::move(text)).Take();
class MapBuilder {
 public:
  explicit MapBuilder(std::size_t members = 8);
  MapBuilder& Add(std::string key, json::Value value);
  // Leaves the builder empty.
  json::Value Take();

 private:
  json::Value map_;
};

// The number a value of a stored last reading stands for; only numbers count.
Result<double> ExtractValue(const json::Value& v);

// The default text form of a run value in console lines; a tolerance-carrying value reads
// "{6.8 0.2 symmetric}".
std::string FormatRunValue(const RunValue& v);

// `x` with six decimals as "%f" prints it ("-0.500000"), rounded to the nearest millionth.
std::string FormatFixed6(double x);

// A text in double quotes for a console line: quotes and backslashes escaped, "\n", "\r" and
// "\t" by name, other control bytes (and DEL) as "\x1b"; every other byte as it is.
std::string Quote(std::string_view s);

// Replaces the number a run variable holds, keeping the form it has: a tolerance-carrying value
// keeps its tolerance and mode, anything else (or no variable) becomes the plain number. A failure
// to store is ignored: the block's result stands either way.
void WriteBackNumber(EngineContext& ctx, const std::string& id, double x);

}  // namespace vm::automation
