#include "db/record_helpers.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <map>

namespace vm::db {

std::string NewRecordId() {
  // The generator is not safe for concurrent use; one per task.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

json::Value MapOf(std::vector<std::pair<std::string, json::Value>> members) {
  std::map<std::string, json::Value> sorted;
  for (auto& [k, v] : members) sorted[k] = std::move(v);
  json::Value out = json::Value::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

}  // namespace vm::db
