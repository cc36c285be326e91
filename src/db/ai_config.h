#pragma once
// The AI assistant's configuration as it is stored (the "ai_config" row of system_settings) and
// exchanged: JSON text with "mode", "provider", "model", "apiKey", "baseUrl" (left out when empty)
// and "roles", an object from role name to the role's own provider settings, or null for none.
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace vm::db {

struct AIRole {
  std::string Provider;
  std::string Model;
  std::string APIKey;   // "apiKey", left out when empty
  std::string BaseURL;  // "baseUrl", left out when empty

  json::Value ToJson() const;
};

struct AIConfig {
  std::string Mode;
  std::string Provider;
  std::string Model;
  std::string APIKey;
  std::string BaseURL;  // left out when empty
  std::map<std::string, AIRole> Roles;
  // "roles" reads and writes as null (no roles at all) rather than {}: a stored null is answered as
  // it was written. Any role put in Roles is written whatever this says.
  bool NullRoles = false;

  json::Value ToJsonValue() const;
  // The record as JSON text.
  Result<std::string> ToJSON() const;
  // Fills the record from JSON text. Members absent from the text leave their fields as they were;
  // "roles" adds or replaces the roles it names (each decoded afresh) and null clears them (and sets
  // NullRoles; an object clears NullRoles). Text that
  // is not JSON, or not JSON of this record, answers the decoder's error; on a type mismatch the
  // fields decoded before it keep their new values.
  Status FromJSON(std::string_view text);
};

}  // namespace vm::db
