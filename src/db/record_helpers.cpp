#include "db/record_helpers.h"
#include "db/record_json.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <map>

namespace vm::db {

std::string NewRecordId() {
  // The generator is not safe for concurrent use; one per task.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}


const json::Value* FindMember(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (k == key) return &v;
    if (found == nullptr && EqualFold(k, key)) found = &v;
  }
  return found;
}

json::Value MapOf(std::vector<std::pair<std::string, json::Value>> members) {
  std::map<std::string, json::Value> sorted;
  for (auto& [k, v] : members) sorted[k] = std::move(v);
  json::Value out = json::Value::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

}  // namespace vm::db
