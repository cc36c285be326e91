/*
 * Lists serial ports through libserialport and shapes them as JSON. GetAvailableSerialPorts chains
 * the two steps, and a failed listing becomes null.
 */
#include "platform/serial_ports.h"

#include <libserialport.h>

namespace vm::platform {

Result<std::vector<SerialPortEntry>> ListSerialPortEntries() {
  struct sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) {
    // The library frees a partly built list itself on failure.
    return Error("serial port enumeration failed");
  }
  std::vector<SerialPortEntry> out;
  for (struct sp_port** p = list; p != nullptr && *p != nullptr; ++p) {
    const char* name = sp_get_port_name(*p);
    const char* desc = sp_get_port_description(*p);
    // The library may give null for either text, which a std::string can't be built from.
    out.push_back({name ? name : "", desc ? desc : ""});
  }
  // Freed only now, since the names belong to the list until the entries have copied them.
  sp_free_port_list(list);
  return out;
}

json::Value ShapeSerialPorts(const std::vector<SerialPortEntry>& entries) {
  json::Value out = json::Value::array();
  for (const auto& e : entries) {
    if (e.path.empty()) continue;
    json::Value port = json::Value::object();
    port["path"] = e.path;
    // A port /dev/ttyS0 without a description gets "/dev/ttyS0" in both members.
    port["manufacturer"] = e.description.empty() ? e.path : e.description;
    out.push_back(std::move(port));
  }
  if (out.empty()) return nullptr;
  return out;
}

json::Value GetAvailableSerialPorts() {
  auto entries = ListSerialPortEntries();
  if (!entries) return nullptr;
  return ShapeSerialPorts(*entries);
}

}  // namespace vm::platform
