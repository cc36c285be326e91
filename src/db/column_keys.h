#pragma once

// How a request key names a table column: by the column's own name or by its lower-camel form.
// Columns always come from a fixed list, so a key never becomes an SQL identifier by itself.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vm::db {

// "lastConnectionCheck" -> "last_connection_check", "connMqttID" -> "conn_mqtt_id": a capital
// starts a word unless it continues a run of capitals that is not followed by a small letter.
std::string SnakeCase(std::string_view key);

// The column `key` names in `columns`: the key itself when it is one, else its snake-case form
// when the key begins with a lower-case letter and that form is one; nullopt otherwise.
std::optional<std::string> ResolveColumnKey(std::string_view key, std::span<const std::string_view> columns);

}  // namespace vm::db
