#pragma once
// Finding boards on the local network before a controller exists: a fixed probe datagram goes to
// the broadcast addresses, and the boards' ANNOUNCE replies are gathered for a while.
//
//   board::DiscoveryService discovery(lookup);
//   auto found = discovery.Scan(8888, 8888, "255.255.255.255", 3000);  // blocks for the 3 s
//
// Each scan owns its socket and its map, so scans may run side by side; the service itself holds
// nothing that changes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "platform/network_interfaces.h"

namespace vm::board {

// The probe: exactly these 21 bytes, no line end.
inline constexpr std::string_view kDiscoveryProbe = "HYDROPONICS_DISCOVERY";
// The longest reply read; a longer datagram is cut there (and then is no valid JSON).
inline constexpr std::size_t kDiscoveryReadSize = 2048;
// What a time-out of 0 or less stands for.
inline constexpr int kDefaultDiscoveryTimeoutMs = 3000;

// One board that answered. JSON members in this order.
struct DiscoveredDevice {
  std::string ip;  // the reply's source, dotted
  int port = 0;    // the reply's source port
  std::string mac;
  std::string model;
  std::string templateKey;  // left out of the JSON when empty
  std::string firmware;
  std::optional<std::vector<std::string>> capabilities;  // null when the reply had none
};

json::Value ToJson(const DiscoveredDevice& d);

// What discovery needs of the controller templates. The template manager lives a floor above
// this library, so start-up fills this in from it; an empty function matches nothing.
struct ControllerTemplateLookup {
  // True when a controller template has exactly this key.
  std::function<bool(std::string_view key)> hasKey;
  // The "key" of the first controller template, in the catalog's order, whose "label" equals
  // `label` exactly and whose "key" is a text; nullopt when there is none.
  std::function<std::optional<std::string>(std::string_view label)> keyForLabel;
};

// An ANNOUNCE reply as a found board, or nullopt when the datagram is to be ignored. `nonJson` is
// set when the text is not the reply object at all (not JSON, or a member of the wrong kind).
std::optional<DiscoveredDevice> ParseAnnouncement(std::string_view text, const std::string& sourceIp, int sourcePort,
                                                  bool* nonJson = nullptr);

class DiscoveryService {
 public:
  using InterfaceList = std::function<std::vector<platform::NetworkInterface>()>;

  // `interfaces` gives the networks whose broadcast addresses are probed besides
  // 255.255.255.255; the machine's own by default.
  explicit DiscoveryService(ControllerTemplateLookup templates = {},
                            InterfaceList interfaces = platform::GetNetworkInterfaces);

  // Probes every target (the given address when not empty, 255.255.255.255 and each interface's
  // broadcast address, each once) on every port from `startPort` to `endPort`, then reads
  // replies until `timeoutMs` (0 or less: 3000) has passed. Ports outside 1-65535 are never
  // probed: none of them can be reached, so walking them would only spin. A start port above
  // the end port sends nothing. Fails only when the socket cannot be opened. Boards come back
  // one per MAC, the latest reply winning, ordered by MAC.
  Result<std::vector<DiscoveredDevice>> Scan(int startPort, int endPort, const std::string& broadcastAddress,
                                             int timeoutMs) const;

  // The controller template key for an announced model: the model when it is a key, else the
  // key of the template whose label it is, else empty.
  std::string TemplateKeyFor(const std::string& model) const;

 private:
  ControllerTemplateLookup templates_;
  InterfaceList interfaces_;
};

}  // namespace vm::board
