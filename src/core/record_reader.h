#pragma once
// Decoding of a record from a request body.
//
// Members are matched by JSON key (exactly, else ignoring letter case); unknown members are
// ignored; a missing or null member leaves the field as it is (a null clears a field held as an
// optional, one that may be null); a member of the wrong kind (text for a number, a fraction for an
// integer, a malformed time) is an error, the first one is kept.
//
//   MeasurementStandard s;
//   RecordReader r(body, "MeasurementStandard");
//   r.String("category", s.Category).Int("precision", s.Precision);
//   if (!r.status()) return r.status().error();
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/json_decode.h"
#include "core/time_text.h"

namespace vm::json {

class RecordReader {
 public:
  // The reader keeps a reference to `body`: it must outlive the reader. A temporary would be gone
  // before the first member is read, so one is refused at compile time.
  RecordReader(const Value& body, std::string recordName);
  RecordReader(const Value&& body, std::string recordName) = delete;

  RecordReader& String(std::string_view key, std::string& out);
  RecordReader& Bool(std::string_view key, bool& out);
  RecordReader& Int(std::string_view key, int64_t& out);
  RecordReader& Number(std::string_view key, double& out);
  RecordReader& Timestamp(std::string_view key, Time& out);
  // Fields that may be null: a JSON null clears them, a missing member leaves them as they are.
  RecordReader& String(std::string_view key, std::optional<std::string>& out);
  RecordReader& Bool(std::string_view key, std::optional<bool>& out);
  RecordReader& Timestamp(std::string_view key, std::optional<Time>& out);

  const Status& status() const { return status_; }

 private:
  const Value* Find(std::string_view key) const;
  // A member that may be null: absent keeps `out`, null clears it, any other value is read by `read`.
  template <class T, class Read>
  RecordReader& Nullable(std::string_view key, std::optional<T>& out, Read read);
  void Mismatch(const Value& v, std::string_view key, std::string_view type);
  // Takes `st` as the reader's status when it is the first error.
  void Keep(Status st);

  const Value& body_;
  std::string record_;
  Status status_;
};

}  // namespace vm::json
