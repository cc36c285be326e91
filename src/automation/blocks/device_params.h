#pragma once
// What the device blocks (sensor read, actuator set, loop) share: reading their parameter records
// out of a node's "params" by the decoder's rules, the time units their parameters name, and
// building an event map whose keys are only known as the block runs.
//
//   ParamReader r(node.Params, "LoopBlockParams");
//   r.Text("limitMode", p.LimitMode);
//   r.Dynamic("count", p.Count);
//   if (Status s = r.Done(); !s) return Error::Wrap("invalid params for LOOP block: ", s.error());
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/dynamic_value.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::automation {

// Decodes the members of one parameter record: a key matches exactly, else ignoring letter case;
// null or an absent key leaves the field as it is; a member of the wrong kind is the record's
// decoding error (the first one found is kept). Params that are neither an object nor null fail.
class ParamReader {
 public:
  // Reads `params` in place: it must outlive the reader.
  ParamReader(const json::Value& params, std::string_view record);
  ParamReader(json::Value&& params, std::string_view record) = delete;

  void Text(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  // A whole number in the int64 range.
  void Int(std::string_view key, std::int64_t& out);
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

// The members of a string-keyed map gathered in any order, then made into one map in a single
// step (keys sorted) with every value moved, not copied. A key set twice keeps the later value.
class MapBuilder {
 public:
  explicit MapBuilder(std::size_t expected = 8) { members_.reserve(expected); }
  MapBuilder& Set(std::string key, json::Value value);
  // Leaves the builder empty.
  json::Value Build();

 private:
  std::vector<std::pair<std::string, json::Value>> members_;
};

// The number a value of a stored last reading stands for; only numbers count.
Result<double> ExtractValue(const json::Value& v);

}  // namespace vm::automation
