#pragma once
// Reading a multipart/form-data request body: the form's parts, each with its headers, its field
// name, the file name a browser sends with a file, and its bytes. Uploads (firmware images, a
// backup to restore) arrive this way.
//
//   auto form = ParseMultipartForm(req.Header("Content-Type"), req.body);
//   if (!form) return Fail(form.error().Message());
//   if (const MultipartPart* file = form->File("firmware")) Save(file->data);
//
// The parts view the body they were read from: it must outlive the form and stay unchanged.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vm::http {

struct MultipartPart {
  std::map<std::string, std::string> headers;  // names in lower case; a repeated header keeps its first value
  std::string name;                            // the "name" of its Content-Disposition; "" when none
  // The "filename" of its Content-Disposition ("filename*" in UTF-8 wins over it), as the client
  // sent it: it may hold folders or "..", so it never names a path on this machine.
  std::optional<std::string> fileName;
  std::string_view data;  // the part's bytes, exactly; no line end of the delimiter

  std::string Header(std::string_view lowerCaseName) const;  // "" when absent
};

struct MultipartForm {
  std::vector<MultipartPart> parts;  // in body order

  // The first part whose field name is `name`; null when there is none.
  const MultipartPart* Field(std::string_view name) const;
  // The first part whose field name is `name` and that carries a file: a non-empty file name (a
  // file input left empty sends an empty one). A text field of the same name is passed over.
  const MultipartPart* File(std::string_view name) const;
};

// Limits that keep a hostile body cheap to refuse.
inline constexpr std::size_t kMultipartMaxParts = 1000;
inline constexpr std::size_t kMultipartMaxHeaderBytes = 16 * 1024;  // one part's header block

// The boundary of a multipart/form-data Content-Type ("multipart/form-data; boundary=xyz", the
// boundary maybe quoted; type and parameter names in any letter case). Errors:
//   "Content-Type is not multipart/form-data"
//   "multipart boundary is missing"
//   "multipart boundary is invalid" (empty, longer than 70 characters, or with a line break)
Result<std::string> MultipartBoundary(std::string_view contentType);

// Reads the body. The delimiter lines may end in CRLF or in a bare LF, as the first one does;
// a preamble before the first delimiter and an epilogue after the closing one are skipped. Errors
// (after those of MultipartBoundary):
//   "multipart body has no opening boundary"
//   "multipart body ends without its closing boundary"
//   "multipart part header is not terminated"
//   "malformed multipart part header: <the line>"
//   "multipart part header too large", "too many multipart parts"
Result<MultipartForm> ParseMultipartForm(std::string_view contentType, std::string_view body);

// The same with the boundary already known.
Result<MultipartForm> ParseMultipartBody(std::string_view boundary, std::string_view body);

}  // namespace vm::http
