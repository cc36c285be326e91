#pragma once
// What the blocks that steer a run and compute its variables share: reading their parameter
// records out of a node's "params" with the decoder's rules and wording, turning run values into
// event data, and the text forms their console lines use.
//
//   IfBlockParams p;
//   if (Status s = params::CheckRecord(node.Params, "IfBlockParams"); !s) return s.error();
//   if (Status s = params::ReadText(node.Params, "IfBlockParams", "operator", p.Operator); !s) ...
//
// A key matches exactly, else ignoring letter case; null and absent members leave the field as it
// is; a member of the wrong kind fails with the decoder's text ("json: cannot unmarshal number 5
// into field IfBlockParams.operator of type string").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "automation/block.h"
#include "automation/dynamic_value.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::automation::params {

// Null (no params) and an object decode; any other kind is the wrong kind for a record.
Status CheckRecord(const json::Value& params, std::string_view record);

Status ReadText(const json::Value& obj, std::string_view record, std::string_view key, std::string& out);
Status ReadNumber(const json::Value& obj, std::string_view record, std::string_view key, double& out);
// Absent and null stay nullopt, which is not the same as 0.
Status ReadOptionalNumber(const json::Value& obj, std::string_view record, std::string_view key,
                          std::optional<double>& out);
Status ReadBool(const json::Value& obj, std::string_view record, std::string_view key, bool& out);
// Any value decodes; an absent member is an empty fixed value.
DynamicValue ReadDynamic(const json::Value& obj, std::string_view key);

// A map (members in ascending key order, as json::Map keeps them) built in one go from members
// given in that order, each value moved in: event data is built on every block, so it is made
// without sorting, searching or copying. A member given out of order still lands in its place.
//
//   json::Value data = params::MapBuilder(2).Add("duration", 1.5).Add("message", std::move(text)).Take();
class MapBuilder {
 public:
  explicit MapBuilder(std::size_t members);
  MapBuilder& Add(std::string key, json::Value value);
  json::Value Take() { return std::move(map_); }

 private:
  json::Value map_;
};

// The default text form of a run value in console lines; a tolerance-carrying value reads
// "{6.8 0.2 symmetric}".
std::string FormatRunValue(const RunValue& v);

// `x` with six decimals as "%f" prints it ("-0.500000"), rounded to the nearest millionth.
std::string FormatFixed6(double x);

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view s);

// Replaces the number a run variable holds, keeping the form it has: a tolerance-carrying value
// keeps its tolerance and mode, anything else (or no variable) becomes the plain number. A failure
// to store is ignored: the block's result stands either way.
void WriteBackNumber(EngineContext& ctx, const std::string& id, double x);

}  // namespace vm::automation::params
