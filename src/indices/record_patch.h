#pragma once
// How a PATCH body becomes one update of a configured record (an index or a conclusion): "config"
// is deep-merged into the stored configuration (null deletes a key, objects merge at any depth,
// lists and scalars are replaced; a "config" that is no object changes nothing), every other key
// names a column by its JSON key, column or field name. The key "id", a key naming no column and
// a value that does not fit its field are refused before anything is written.
//
//   ConfiguredRecordShape shape{.record = "ComputedIndex", .table = db::ComputedIndicesTable(),
//                               .textColumns = {"name", "index_type"}, .decodeConfig = Normalize};
//   auto update = PlanConfiguredUpdate(shape, row->Config.ToJson(), patch);
//   if (update) db::UpdateConfiguredRow(db, shape.table, id, *update, now);
#include <functional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/configured_row.h"

namespace vm::indices {

struct ConfiguredRecordShape {
  std::string_view record;  // the record's name in decoder texts ("ComputedIndex")
  const db::ConfiguredTable& table;
  std::vector<std::string_view> textColumns;  // columns that take text only ("name", "index_type")
  // The configuration as stored, decoded from a merged or given value; the decoder's error when it
  // does not decode.
  std::function<Result<json::Value>(const json::Value&)> decodeConfig;
};

// The update a patch object asks for; `stored` is the row's configuration as its JSON. An empty
// update (no config, no columns) when there is nothing to write or `patch` is no object.
Result<db::ConfiguredRowUpdate> PlanConfiguredUpdate(const ConfiguredRecordShape& shape, const json::Value& stored,
                                                     const json::Value& patch);

}  // namespace vm::indices
