#include "board/telemetry_receiver.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include "board/consensus.h"
#include "core/log.h"
#include "db/controller_store.h"
#include "db/database.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/status_cascade.h"

namespace vm::board {

namespace asio = boost::asio;
using asio::ip::udp;

struct TelemetryReceiver::Net {
  asio::io_context io;
  udp::socket socket{io};
  std::array<char, 4096> buf{};
  udp::endpoint from;
  std::atomic<bool> stopping{false};
};

struct TelemetryReceiver::Sender {
  udp::endpoint endpoint;

  std::string IP() const { return endpoint.address().to_string(); }
  std::string Text() const { return IP() + ":" + std::to_string(endpoint.port()); }
};

struct TelemetryReceiver::Packet {
  std::string type;
  std::string mac;
  json::Value readings = json::Value::object();  // device id -> list of samples (or null)
};

namespace {

constexpr std::string_view kIgnoredBytes{"\0 \t\n\r", 5};

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kIgnoredBytes);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kIgnoredBytes);
  return s.substr(first, last - first + 1);
}

// "aa-bb-cc-dd-ee-ff" -> "AA:BB:CC:DD:EE:FF".
std::string NormalizeMac(std::string_view mac) {
  std::string out(mac);
  for (char& c : out) {
    if (c == '-') c = ':';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const json::Value* Member(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json::Value* ObjectMember(const json::Value& obj, std::string_view key) {
  const json::Value* m = Member(obj, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

std::string TextMember(const json::Value* obj, std::string_view key) {
  if (obj == nullptr) return {};
  const json::Value* m = Member(*obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// The "READ" command of a device template, or nullptr.
const json::Value* ReadCommand(const json::Value& tmpl) {
  const json::Value* commands = ObjectMember(tmpl, "commands");
  return commands == nullptr ? nullptr : ObjectMember(*commands, "READ");
}

// A datagram's members, matched like a record (exact key, else ignoring letter case); null members
// count as absent. A member of the wrong kind is the decoding error.
Result<std::pair<std::string, std::string>> DecodeHeader(const json::Value& body) {
  std::string type;
  std::string mac;
  db::RecordReader r(body, "incomingPacket");
  r.String("type", type).String("mac", mac);
  if (!r.status()) return r.status().error();
  return std::pair{std::move(type), std::move(mac)};
}

Result<json::Value> DecodeReadings(const json::Value& body) {
  const json::Value* readings = db::FindMember(body, "readings");
  if (readings == nullptr || readings->is_null()) return json::Value::object();
  if (!readings->is_object())
    return Error("json: cannot unmarshal " + db::JsonKindName(*readings) +
                 " into field incomingPacket.readings of type object");
  for (const auto& [id, samples] : readings->items()) {
    if (!samples.is_null() && !samples.is_array())
      return Error("json: cannot unmarshal " + db::JsonKindName(samples) + " into field incomingPacket.readings." +
                   id + " of type list");
  }
  return *readings;
}

bool IsPositive(const json::Value* v) { return v != nullptr && v->is_number() && v->get<double>() > 0; }

}  // namespace

TelemetryReceiver::TelemetryReceiver(db::Database& db, bus::EventBus& bus, PushedReadingSink& sink, Clock now)
    : db_(db), bus_(bus), sink_(sink), now_(now ? std::move(now) : Clock(&db::Now)) {}

TelemetryReceiver::~TelemetryReceiver() { Stop(); }

Status TelemetryReceiver::Start(uint16_t port) {
  std::lock_guard lk(mu_);
  if (started_) return Error("telemetry receiver already started");
  started_ = true;
  auto net = std::make_unique<Net>();
  boost::system::error_code ec;
  net->socket.open(udp::v4(), ec);
  if (!ec) net->socket.bind(udp::endpoint(udp::v4(), port), ec);
  if (ec) {
    log::Error("🔥 [TelemetryReceiver] Failed to bind UDP port", {{"port", port}, {"error", ec.message()}});
    return Error(fmt::format("failed to bind UDP port {}: {}", port, ec.message()));
  }
  port_ = net->socket.local_endpoint(ec).port();
  net_ = std::move(net);
  log::Info("📡 [TelemetryReceiver] Listening for Deep Sleep telemetry", {{"port", port_}});
  Receive();
  loop_ = std::jthread([net = net_.get()] {
    // A handler that throws must not end the loop: Stop() waits on it.
    for (;;) {
      try {
        net->io.run();
        return;
      } catch (const std::exception& e) {
        log::Error("🔥 [TelemetryReceiver] Event loop failure", {{"error", e.what()}});
      }
    }
  });
  return {};
}

void TelemetryReceiver::Stop() {
  Net* net = nullptr;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    net = net_.get();
  }
  if (net == nullptr) return;
  // Cancel the read on the loop itself: once that has run, no datagram is handed out any more.
  net->stopping = true;
  std::promise<void> cancelled;
  asio::post(net->io, [net, &cancelled] {
    boost::system::error_code ec;
    net->socket.cancel(ec);
    cancelled.set_value();
  });
  cancelled.get_future().wait();
  // The datagrams in hand finish and their answers go out; then the loop runs out of work.
  tasks_.WaitIdle();
  if (loop_.joinable()) loop_.join();
  boost::system::error_code ec;
  net->socket.close(ec);
}

uint16_t TelemetryReceiver::Port() const {
  std::lock_guard lk(mu_);
  return port_;
}

void TelemetryReceiver::Receive() {
  Net& net = *net_;
  net.socket.async_receive_from(asio::buffer(net.buf), net.from, [this, &net](boost::system::error_code ec, size_t n) {
    if (net.stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      log::Error("🔥 [TelemetryReceiver] Read error", {{"error", ec.message()}});
      Receive();
      return;
    }
    tasks_.Submit([this, data = std::string(net.buf.data(), n), from = Sender{net.from}] {
      try {
        HandlePacket(data, from);
      } catch (const std::exception& e) {
        log::Error("🔥 [TelemetryReceiver] Packet handling failed", {{"from", from.Text()}, {"error", e.what()}});
      }
    });
    Receive();
  });
}

void TelemetryReceiver::HandlePacket(const std::string& data, const Sender& from) {
  const std::string_view text = Trim(data);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    if (!text.empty()) {
      log::Debug("🔍 [TelemetryReceiver] Ignored non-config/malformed packet",
                 {{"len", text.size()}, {"from", from.Text()}, {"start", std::string(1, text.front())}});
    }
    return;
  }

  std::string parseError;
  auto body = json::TryParse(text, &parseError);
  Packet packet;
  Status decoded = body ? Status::Ok() : Status(Error(parseError));
  if (decoded) {
    auto header = DecodeHeader(*body);
    if (!header) {
      decoded = header.error();
    } else {
      packet.type = std::move(header->first);
      packet.mac = std::move(header->second);
      auto readings = DecodeReadings(*body);
      if (readings)
        packet.readings = std::move(*readings);
      else
        decoded = readings.error();
    }
  }
  if (!decoded) {
    log::Warn("⚠️ [TelemetryReceiver] Malformed JSON from " + from.Text(),
              {{"error", decoded.error()}, {"raw", std::string(text)}});
    return;
  }
  if (packet.type.empty()) return;

  const std::string mac = NormalizeMac(packet.mac);
  if (mac.empty()) {
    log::Warn("⚠️ [TelemetryReceiver] Packet missing MAC address", {{"from", from.Text()}});
    return;
  }

  auto found = db::FindLiveControllerByMac(db_, mac);
  if (!found || !found->has_value()) {
    if (!found)
      log::Warn("⚠️ [TelemetryReceiver] Unknown MAC — ignoring",
                {{"mac", mac}, {"from", from.Text()}, {"error", found.error()}});
    else
      log::Warn("⚠️ [TelemetryReceiver] Unknown MAC — ignoring", {{"mac", mac}, {"from", from.Text()}});
    return;
  }
  db::ControllerRow controller = std::move(**found);
  log::Info("📥 [TelemetryReceiver] Packet received",
            {{"type", packet.type}, {"mac", mac}, {"controller", controller.Name}});

  const std::string ip = from.IP();
  if (ip != controller.Connection.IP) {
    log::Info("🔄 [TelemetryReceiver] IP change detected — updating controller",
              {{"old", controller.Connection.IP}, {"new", ip}});
    controller.Connection.IP = ip;
    (void)db::SetControllerConnectionIP(db_, controller.ID, ip);
  }

  if (packet.type == "HELLO") {
    (void)db::SetControllerStatusChecked(db_, controller.ID, "online", now_());
    RespondWithConfig(controller, from);
  } else if (packet.type == "TELEMETRY") {
    ProcessTelemetry(controller, packet);
    RespondWithConfig(controller, from);
  } else {
    log::Warn("⚠️ [TelemetryReceiver] Unknown packet type", {{"type", packet.type}, {"mac", mac}});
  }
}

void TelemetryReceiver::ProcessTelemetry(const db::ControllerRow& controller, const Packet& packet) {
  (void)db::SetControllerStatusChecked(db_, controller.ID, "online", now_());
  for (const auto& [deviceId, samples] : packet.readings.items()) {
    // One device's trouble must not cost the others their readings, nor the board its answer.
    try {
      ProcessDevice(controller, deviceId, samples);
    } catch (const std::exception& e) {
      log::Error("🔥 [TelemetryReceiver] Device processing failed", {{"deviceId", deviceId}, {"error", e.what()}});
    }
  }
}

void TelemetryReceiver::ProcessDevice(const db::ControllerRow& controller, const std::string& deviceId,
                                      const json::Value& samples) {
  auto found = db::FindDevice(db_, deviceId);
  if (!found) {
    log::Warn("⚠️ [TelemetryReceiver] Device not found", {{"deviceId", deviceId}});
    return;
  }
  db::Device& device = *found;

  // A board reports only for what is wired to it: a reading named for another board's device
  // (a stale job list, a mistyped id) must not overwrite that device's state.
  auto owner = sink_.ControllerOf(device);
  if (!owner || *owner != controller.ID) {
    log::Warn("⚠️ [TelemetryReceiver] Device not bound to this controller — ignoring",
              {{"deviceId", deviceId},
               {"controllerId", controller.ID},
               {"boundTo", owner ? json::Value(*owner) : json::Value(owner.error().Message())}});
    return;
  }

  // Where the number stands in a reply: the active role's value path, else the read command's.
  std::string valuePath;
  const json::Value* processing = nullptr;
  std::shared_ptr<const json::Value> tmpl;
  if (!device.Config.DriverID.empty()) tmpl = sink_.DeviceTemplate(device.Config.DriverID);
  if (tmpl) {
    const json::Value* read = ReadCommand(*tmpl);
    const std::string role = device.Config.GetActiveRole();
    if (const json::Value* roles = ObjectMember(*tmpl, "roles"); roles != nullptr && !role.empty())
      valuePath = TextMember(ObjectMember(*roles, role), "valuePath");
    if (valuePath.empty()) valuePath = TextMember(read, "valuePath");
    if (read != nullptr) processing = ObjectMember(*read, "responseProcessing");
  }

  std::vector<double> values;
  if (samples.is_array()) {
    for (const json::Value& sample : samples) {
      if (sample.is_number()) {
        const double v = sample.get<double>();
        if (std::isfinite(v))
          values.push_back(v);
        else
          log::Warn("⚠️ [TelemetryReceiver] Cannot parse sample", {{"deviceId", deviceId}, {"raw", json::FormatNumber(v)}});
      } else if (sample.is_object()) {
        auto v = sink_.ParseSample(sample, valuePath, processing);
        if (!v) {
          log::Debug("⚠️ [TelemetryReceiver] Parse failed for sample", {{"deviceId", deviceId}, {"error", v.error()}});
        } else if (!std::isfinite(*v)) {
          log::Debug("⚠️ [TelemetryReceiver] Parse failed for sample",
                     {{"deviceId", deviceId}, {"error", "not a finite number: " + json::FormatNumber(*v)}});
        } else {
          values.push_back(*v);
        }
      } else {
        log::Warn("⚠️ [TelemetryReceiver] Cannot parse sample", {{"deviceId", deviceId}, {"raw", json::Dump(sample)}});
      }
    }
  }
  if (values.empty()) {
    log::Warn("⚠️ [TelemetryReceiver] No parseable samples — skipping device", {{"deviceId", deviceId}});
    ApplyFallback(device);
    return;
  }

  const auto& validation = device.Config.Validation;
  if (validation && validation->Range && validation->Range->Min && validation->Range->Max &&
      *validation->Range->Max > *validation->Range->Min) {
    const double lo = *validation->Range->Min;
    const double hi = *validation->Range->Max;
    std::vector<double> kept;
    for (double v : values)
      if (v >= lo && v <= hi) kept.push_back(v);
    if (kept.size() != values.size()) {
      log::Debug("🔍 [TelemetryReceiver] Valid range filtered",
                 {{"deviceId", deviceId}, {"rejected", values.size() - kept.size()}, {"remaining", kept.size()}});
    }
    values = std::move(kept);
    if (values.empty()) {
      log::Warn("⚠️ [TelemetryReceiver] All samples rejected by valid range — fallback", {{"deviceId", deviceId}});
      ApplyFallback(device);
      return;
    }
  }

  const double consensus = ComputeConsensusAverage(values);
  log::Debug("📊 [TelemetryReceiver] Consensus computed",
             {{"deviceId", deviceId}, {"consensus", consensus}, {"samples", values.size()}});

  if (Status st = sink_.ApplyCalibrationPipeline(device, values, consensus); !st) {
    log::Warn("⚠️ [TelemetryReceiver] Calibration pipeline error", {{"deviceId", deviceId}, {"error", st.error()}});
    ApplyFallback(device);
  }
}

void TelemetryReceiver::ApplyFallback(const db::Device& device) {
  // Nothing is written: the device keeps its stored last reading whatever the action says.
  const auto& validation = device.Config.Validation;
  if (validation && validation->FallbackAction == "useLastValid" && device.LastReading && device.LastReading->Value) {
    log::Info("🔁 [TelemetryReceiver] Using last valid reading as fallback",
              {{"deviceId", device.ID}, {"value", *device.LastReading->Value}});
  }
}

void TelemetryReceiver::RespondWithConfig(const db::ControllerRow& controller, const Sender& to) {
  const std::string mode = controller.OperationMode.empty() ? "always_on" : controller.OperationMode;
  if (mode == "always_on") {
    (void)db::SetControllerOperationMode(db_, controller.ID, "always_on");
    SendJSON(json::Value::object({{"sleep", 0}}), to);
    return;
  }

  auto jobs = BuildJobList(controller);
  if (!jobs) {
    log::Error("🔥 [TelemetryReceiver] Failed to build job list",
               {{"controllerId", controller.ID}, {"error", jobs.error()}});
    return;
  }
  const int64_t sleep = controller.SleepInterval < 120 ? 1800 : controller.SleepInterval;
  json::Value answer = json::Value::object();
  answer["sleep"] = sleep;
  answer["retries"] = controller.WifiRetries <= 0 ? 3 : controller.WifiRetries;
  answer["retryDelay"] = controller.WifiRetryDelay < 2 ? 5 : controller.WifiRetryDelay;
  answer["jobs"] = jobs->empty() ? json::Value() : std::move(*jobs);

  // The firmware reads no more than kMaxAnswerBytes of an answer; a cut answer would not decode at
  // all, so jobs from the end of the list wait for a later answer instead.
  std::vector<std::string> leftOut;
  try {
    for (;;) {
      json::Value& list = answer["jobs"];
      if (json::Dump(answer).size() <= kMaxAnswerBytes || !list.is_array()) break;
      leftOut.insert(leftOut.begin(), json::GetString(list.back(), "deviceId"));
      list.erase(list.size() - 1);
      if (list.empty()) list = nullptr;
    }
  } catch (const json::EncodeError& e) {
    log::Error("🔥 [TelemetryReceiver] Failed to marshal response", {{"error", e.what()}});
    return;
  }
  if (!leftOut.empty()) {
    log::Warn("⚠️ [TelemetryReceiver] Answer too long for the board — jobs left out",
              {{"controllerId", controller.ID}, {"deviceIds", leftOut}, {"limit", kMaxAnswerBytes}});
  }

  const size_t count = answer["jobs"].is_array() ? answer["jobs"].size() : 0;
  SendJSON(answer, to);
  log::Info("📤 [TelemetryReceiver] Config sent to controller",
            {{"controllerId", controller.ID}, {"jobs", count}, {"sleep", sleep}});
  if (mode == "deep_sleep") (void)db::CascadeControllerStatus(db_, bus_, controller.ID, "sleeping");
}

Result<json::Value> TelemetryReceiver::BuildJobList(const db::ControllerRow& controller) {
  auto devices = db::ListDevices(db_, false);
  if (!devices) return Error::Wrap("failed to load devices: ", devices.error());
  json::Value jobs = json::Value::array();
  for (const db::Device& d : *devices) {
    if (d.Hardware.ParentID != controller.ID || d.Type != "SENSOR" || !d.IsEnabled) continue;
    if (!d.ParentId().empty()) continue;  // a child device is read through its parent
    auto job = BuildJobForDevice(d);
    if (!job) {
      log::Warn("⚠️ [TelemetryReceiver] Could not build job for device",
                {{"deviceId", d.ID}, {"name", d.Name}, {"error", job.error()}});
      continue;
    }
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

Result<json::Value> TelemetryReceiver::BuildJobForDevice(const db::Device& d) {
  if (d.Config.DriverID.empty()) return Error(fmt::format("device {} has no driverId", d.ID));
  auto tmpl = sink_.DeviceTemplate(d.Config.DriverID);
  if (!tmpl) return Error("device template not found for driverId=" + d.Config.DriverID);
  const json::Value* read = ReadCommand(*tmpl);
  const std::string hwCmd = TextMember(read, "hwCmd");
  if (hwCmd.empty()) return Error("no hwCmd found in template READ command");

  json::Value job = json::Map();
  const int64_t count = d.Config.Sampling ? d.Config.Sampling->Count : 0;
  const int64_t delay = d.Config.Sampling ? d.Config.Sampling->DelayMs : 0;
  json::MapSet(job, "deviceId", d.ID);
  json::MapSet(job, "cmd", hwCmd);
  json::MapSet(job, "samples", count);
  json::MapSet(job, "delay", delay);

  const auto& hw = d.Hardware;
  std::optional<int64_t> firstPin;
  std::optional<int64_t> secondPin;
  if (!hw.Pins.empty()) {
    json::Value args = json::Value::array();
    for (const auto& p : hw.Pins) args.push_back(p.GPIO);
    json::MapSet(job, "args", std::move(args));
    firstPin = hw.Pins[0].GPIO;
    if (hw.Pins.size() >= 2) secondPin = hw.Pins[1].GPIO;
  } else if (hw.Pin != 0) {
    json::MapSet(job, "args", json::Value::array({hw.Pin}));
    firstPin = hw.Pin;
  }

  // "pin" and "args" belong to the live command path; the board takes its pins from "args" and
  // the mapped keys below.
  auto reserved = [](const std::string& key) { return key == "args" || key == "pin"; };
  if (const json::Value* params = ObjectMember(*read, "params")) {
    for (const auto& [key, value] : params->items())
      if (!reserved(key)) json::MapSet(job, key, value);
  }

  // Pin keys the template maps to the wiring ("rx": "$PIN", "tx": "$PIN2"), from a template-wide
  // mapping and then from the read command's own, which wins.
  for (const json::Value* mapping : {ObjectMember(*tmpl, "argMapping"), ObjectMember(*read, "argMapping")}) {
    if (mapping == nullptr) continue;
    for (const auto& [key, value] : mapping->items()) {
      if (reserved(key) || !value.is_string()) continue;
      const auto& ref = value.get_ref<const std::string&>();
      if (ref == "$PIN" && firstPin) json::MapSet(job, key, *firstPin);
      if (ref == "$PIN2" && secondPin) json::MapSet(job, key, *secondPin);
    }
  }

  if (!IsPositive(Member(job, "samples"))) json::MapSet(job, "samples", 1);
  return job;
}

void TelemetryReceiver::SendJSON(const json::Value& answer, const Sender& to) {
  std::string text;
  try {
    text = json::Dump(answer);
  } catch (const json::EncodeError& e) {
    log::Error("🔥 [TelemetryReceiver] Failed to marshal response", {{"error", e.what()}});
    return;
  }
  // Every operation on the socket runs on its event loop, the reads and these writes alike.
  auto buf = std::make_shared<std::string>(std::move(text));
  Net* net = net_.get();
  asio::post(net->io, [net, buf, endpoint = to.endpoint] {
    net->socket.async_send_to(asio::buffer(*buf), endpoint, [buf](boost::system::error_code ec, size_t) {
      if (ec) log::Error("🔥 [TelemetryReceiver] Failed to send UDP response", {{"error", ec.message()}});
    });
  });
}

}  // namespace vm::board
