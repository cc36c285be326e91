#pragma once
// Turning a board's reply into one number.
//
// A reply is the JSON object the driver decoded from the board's answer. Where the number stands
// is told by the command's value path ("value", "data[0]"); how raw bytes or text become it is
// told by the command's "responseProcessing" object:
//
//   type                 decoder: "direct" (default, also for any unknown text), "bytes",
//                        "bytes_with_checksum", "ascii_csv", "ascii_float", "a02yyuw_sliding",
//                        "ascii_from_bytes" (exact, case-sensitive names)
//   offset               first element of "data" used (default 0)
//   length               elements forming the integer of the byte decoders (default 2)
//   endian               "little" in any letter case, else big endian
//   signed               two's complement over the integer's bytes (default false)
//   divisor              the integer is divided by it; counts only as a floating-point number
//   bitIndex             number or decimal text: the result is that bit of the integer
//   checksumAlgo         "xor" or "addition" (default) in any letter case; other texts: no check
//   checksumByte         index of the checksum byte (default: the last element)
//   delimiter, index     field separator (default ",") and field number of "ascii_csv"
//   statusByte           index of the EZO status byte of "ascii_from_bytes" (default: none)
//
// Numbers of the object are truncated toward zero where an integer is needed. A negative offset,
// length or bit index makes the object invalid (a relay wired to channel 0 yields bit index -1
// through substitution) and fails the parse instead of reading outside the reply.
//
// Everything here is pure: no state, no lock, no logging; any number of reads may parse at once.
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace vm::hardware {

// One reply -> one number. `processing` is the "responseProcessing" object, or nullptr (a value
// that is not an object counts as none). Errors are the texts of the decoders, e.g.
// "bytes: offset(1)+length(2) exceeds data len(2)" or the board's own "error" text when its
// "ok" is 0.
Result<double> ParseDriverResponse(const json::Value& reply, std::string_view valuePath, const json::Value* processing);

// The byte value of one element of a "data" list: an integer gives its low 8 bits, a
// floating-point number is rounded half up first, anything else gives 0.
std::uint8_t ByteValue(const json::Value& element);

// The elements' byte values shifted into a 64-bit integer, first element most significant
// ("little" in any letter case: least significant). With more than 8 elements only the last 8
// bytes shifted in remain. `isSigned` applies two's complement over the element count (below 8);
// 8 elements are two's complement already. A value that is not a list gives 0.
std::int64_t CombineBytes(const json::Value& elements, std::string_view endian, bool isSigned);

// The checksum of a byte list: the byte at `checksumIndex` against every other element, by
// "xor" or "addition" (the two's complement of the sum), compared in lower case; any other
// algorithm passes. An index outside the list fails.
bool ValidateChecksum(const json::Value& elements, std::string_view algorithm, std::int64_t checksumIndex);

}  // namespace vm::hardware
