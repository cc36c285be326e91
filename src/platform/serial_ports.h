#pragma once
// The serial ports of this machine as the controller set-up screen offers them.
//
//   json::Value ports = platform::GetAvailableSerialPorts();
//   // [{"path": "/dev/ttyUSB0", "manufacturer": "CP2102 USB to UART Bridge Controller"}, ...] or null
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::platform {

// One port as the operating system reports it.
struct SerialPortEntry {
  std::string path;         // the name a serial link opens, e.g. /dev/ttyUSB0 or COM3
  std::string description;  // the human-readable text the system gives the port; may be empty
};

// The ports the system knows, in the order it lists them; an error when it cannot be asked.
Result<std::vector<SerialPortEntry>> ListSerialPortEntries();

// The answer shape: a list of {"path", "manufacturer"} in the given order (duplicates kept), where
// "manufacturer" is the port's description, or its path when the system gives none. Entries
// without a path are left out. JSON null when nothing is left.
json::Value ShapeSerialPorts(const std::vector<SerialPortEntry>& entries);

// ShapeSerialPorts over ListSerialPortEntries; null as well when the system cannot be asked.
// Never fails and logs nothing: no ports and no answer look the same to the caller.
json::Value GetAvailableSerialPorts();

}  // namespace vm::platform
