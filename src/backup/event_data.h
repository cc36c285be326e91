#pragma once
// The members of a trace's data_json that the archive keeps: its status and error texts and its
// raw and standard readings.
#include <optional>
#include <string>

namespace vm::backup {

struct EventData {
  // False when the data is not a JSON object, or when one of the members below (or the objects
  // that hold them: inputs, inputs.sensor_capture, outputs, outputs.reading_raw,
  // outputs.reading_standard, and the texts inputs.resourceRole and the units) has another JSON
  // type than its own (null aside).
  bool Readable = true;
  // True when there is no data: NULL, or only blanks.
  bool Blank = false;
  std::string Status;                 // "status"
  std::string Error;                  // "error"
  std::string OutputsError;           // "outputs"."error"
  std::string ErrorMsg;               // "error_msg"
  std::optional<double> RawVal;       // "outputs"."reading_raw"."val"
  std::string RawUnit;                // "outputs"."reading_raw"."unit"
  std::optional<double> StandardVal;  // "outputs"."reading_standard"."val"
};

// Reads the members in one pass over the text, without building the document.
EventData DecodeEventData(const std::optional<std::string>& dataJson);

}  // namespace vm::backup
