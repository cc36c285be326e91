#pragma once
// Outside text inside a LIKE pattern: escaped, so that its "%", "_" and "\" match themselves and
// only the wildcards the code adds are wildcards. Every pattern built this way is written with
// kLikeEscape after it:
//
//   SQLite::Statement q(c, std::string("SELECT ... WHERE session_id LIKE ? ") + kLikeEscape);
//   q.bind(1, LikePrefix(prefix));       // sessions whose id begins with `prefix`
//
// SQLite's LIKE ignores the case of ASCII letters; so does StartsWithFold, its match in code.
#include <string>
#include <string_view>

namespace vm::db {

inline constexpr const char* kLikeEscape = "ESCAPE '\\'";

// `text` with "\", "%" and "_" each preceded by "\".
std::string EscapeLike(std::string_view text);
// The pattern of texts beginning with `prefix`: EscapeLike(prefix) + "%".
std::string LikePrefix(std::string_view prefix);
// The pattern of texts containing `part`: "%" + EscapeLike(part) + "%".
std::string LikeContains(std::string_view part);

// Whether `text` begins with `prefix`, ASCII letter case ignored: what "text LIKE LikePrefix(prefix)
// ESCAPE '\'" answers.
bool StartsWithFold(std::string_view text, std::string_view prefix);

}  // namespace vm::db
