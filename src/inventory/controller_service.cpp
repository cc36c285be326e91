#include "inventory/controller_service.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>

#include "board/packet.h"
#include "core/executor.h"
#include "core/local_key.h"
#include "core/log.h"
#include "db/record_helpers.h"
#include "db/status_cascade.h"
#include "db/time_text.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"
#include "hardware/template_manager.h"

namespace vm::inventory {
namespace {

using namespace std::chrono_literals;

constexpr auto kSetModeTimeout = 2s;

// Takes `key` out of the object; nullopt when it is not there.
std::optional<json::Value> Take(json::Value& changes, const char* key) {
  auto it = changes.find(key);
  if (it == changes.end()) return std::nullopt;
  json::Value v = std::move(*it);
  changes.erase(it);
  return v;
}

// A JSON number cut toward zero, clamped into the 64-bit range; nullopt for anything else.
std::optional<int64_t> WholeNumber(const json::Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (!v.is_number()) return std::nullopt;
  const double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return std::nullopt;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  if (d >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(d);
}

// The time of day on the system clock in the local zone, as six digits HHMMSS.
std::string LocalTimeOfDay() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H%M%S", &local);
  return buf;
}

// The keys an update handles by rules of their own, before the remaining keys go to their columns.
bool IsSpecialKey(std::string_view key) {
  for (std::string_view k : {"isActive", "macAddress", "connection", "ports", "operationMode", "sleepInterval",
                             "wifiRetries", "wifiRetryDelay"})
    if (key == k) return true;
  return false;
}

bool SameConnection(const db::ControllerConnection& a, const db::ControllerConnection& b) {
  return a.Type == b.Type && a.SerialPort == b.SerialPort && a.BaudRate == b.BaudRate && a.IP == b.IP &&
         a.Port == b.Port && a.MqttID == b.MqttID && a.MqttAuth == b.MqttAuth && a.MqttUrl == b.MqttUrl;
}

}  // namespace

ControllerService::ControllerService(db::Database& db, bus::EventBus& bus, const hardware::TemplateManager& templates,
                                     hardware::HardwareService& hardware, hardware::HardwareManager& manager,
                                     const crypto::SecretBox& secrets)
    : db_(db),
      bus_(bus),
      templates_(templates),
      hardware_(hardware),
      manager_(manager),
      secrets_(secrets),
      // Follow-ups of controller edits (a reconnect, a SET_MODE): up to 4 at once, up to 256
      // waiting; one more is refused and logged, and the grower repeats the edit.
      tasks_(std::make_unique<BoundedExecutor>(
          ExecutorLimits{.name = "controller edits", .maxWorkers = 4, .queueCapacity = 256})) {}

ControllerService::~ControllerService() = default;

void ControllerService::WaitIdle() { tasks_->WaitIdle(); }

std::string ControllerService::MaskedLogin(const std::string& stored) const {
  auto plain = secrets_.Open(stored);
  return plain ? db::MaskMqttAuth(*plain) : std::string(db::kSecretMask);
}

db::ControllerRow ControllerService::Present(db::ControllerRow c) const {
  c.Connection.MqttAuth = MaskedLogin(c.Connection.MqttAuth);
  if (json::GetNumber(c.ElectricalSpecs, "adc_max", 0) == 0) {
    c.ElectricalSpecs = json::Value::object();
    c.ElectricalSpecs["adc_max"] = templates_.GetControllerADCMax(c.Type);
  }
  return c;
}

Status ControllerService::CreateController(db::ControllerRow& c) {
  if (c.Name.empty() || c.Type.empty()) return Error("missing required fields");
  if (c.ID.empty()) c.ID = db::NewRecordId();

  const db::Time now = db::Now();
  if (c.Status.empty()) c.Status = "offline";
  if (db::IsZeroTime(c.CreatedAt)) c.CreatedAt = now;
  if (db::IsZeroTime(c.UpdatedAt)) c.UpdatedAt = now;
  if (c.OperationMode.empty()) c.OperationMode = "always_on";
  if (c.SleepInterval == 0) c.SleepInterval = 1800;
  if (c.WifiRetries == 0) c.WifiRetries = 3;
  if (c.WifiRetryDelay == 0) c.WifiRetryDelay = 5;

  if (hardware::TemplatePtr tpl = templates_.GetControllerTemplate(c.Type)) {
    const auto ports = tpl->find("ports");
    if (ports != tpl->end() && ports->is_array()) {
      json::Value map = json::Map();
      for (const auto& entry : *ports) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) continue;
        json::Value port = entry;
        json::MapSet(port, "isOccupied", false);
        json::MapSet(map, id->get<std::string>(), std::move(port));
      }
      c.Ports = std::move(map);
    }
  }
  c.ElectricalSpecs = json::Value::object();
  c.ElectricalSpecs["adc_max"] = templates_.GetControllerADCMax(c.Type);

  // The name check and the insert are one transaction of the store.
  auto inserted = db::InsertControllerIfUnique(db_, c, secrets_);
  if (!inserted) return inserted.error();
  if (!*inserted) return Error("controller with this name or ID already exists");
  c.Connection.MqttAuth = db::MaskMqttAuth(c.Connection.MqttAuth);
  return {};
}

Result<std::vector<db::ControllerRow>> ControllerService::GetControllers(bool deleted) {
  auto rows = db::ListControllers(db_, deleted);
  if (!rows) return rows.error();
  for (auto& r : *rows) r = Present(std::move(r));
  return rows;
}

Result<db::ControllerRow> ControllerService::GetController(const std::string& id) {
  auto row = db::FindController(db_, id);
  if (!row) return row.error();
  return Present(std::move(*row));
}

Status ControllerService::CheckUpdateRequest(const json::Value& changes) {
  if (!changes.is_object()) return {};
  for (const auto& [key, value] : changes.items()) {
    // The special keys are read by rules of their own (the deep-sleep settings are clamped).
    if (IsSpecialKey(key)) continue;
    if (Status st = db::CheckControllerFieldWritable(key, value); !st) return st;
  }
  return {};
}

Result<db::ControllerRow> ControllerService::UpdateController(const std::string& id, json::Value changes) {
  if (changes.is_null()) changes = json::Value::object();
  if (!changes.is_object()) return Error("changes must be a JSON object");
  if (Status st = CheckUpdateRequest(changes); !st) return st.error();

  // What the committed update asks for afterwards.
  bool activated = false;
  bool deactivated = false;
  bool closeLink = false;
  bool pendingSetModeDeepSleep = false;

  // The row is read and every column written in one transaction: a refusal or a failure part-way
  // leaves the row as it was, and no other writer comes between the read and the write.
  Status written = db::RunControllerTransaction(db_, secrets_, [&](db::ControllerTransaction& tx) -> Status {
    auto loaded = tx.Find(id);
    if (!loaded) return loaded.error();
    const db::ControllerRow cur = std::move(*loaded);
    db::ColumnValues values;
    auto set = [&](std::string column, json::Value value) { values.emplace_back(std::move(column), std::move(value)); };

    if (auto active = Take(changes, "isActive");
        active && active->is_boolean() && active->get<bool>() != cur.IsActive) {
      const bool on = active->get<bool>();
      set("is_active", on);
      activated = on;
      deactivated = !on;
      if (!on) closeLink = true;
    }

    if (auto mac = Take(changes, "macAddress")) set("mac_address", *mac);

    // The stored login as the client last saw it: an unchanged masked value stands for it.
    const std::string& storedAuth = cur.Connection.MqttAuth;
    auto openedAuth = secrets_.Open(storedAuth);
    const std::string storedPlain = openedAuth ? *openedAuth : storedAuth;
    const std::string storedMasked = MaskedLogin(storedAuth);

    if (auto conn = Take(changes, "connection")) {
      auto next = db::ConnectionFromJson(*conn);
      if (!next) {
        log::Error("Failed to unmarshal connection update", {{"error", next.error()}});
      } else {
        const bool keepAuth = next->MqttAuth == storedMasked;
        if (keepAuth) next->MqttAuth = storedPlain;
        db::ControllerConnection before = cur.Connection;
        before.MqttAuth = storedPlain;
        if (!SameConnection(*next, before)) closeLink = true;
        for (auto& [column, value] : db::ConnectionColumns(*next)) {
          // The stored form is written back as it is (sealed once more if it was stored plain).
          if (keepAuth && column == "conn_mqtt_auth") value = storedAuth;
          set(column, std::move(value));
        }
      }
    }

    if (auto it = changes.find("ports"); it != changes.end()) {
      try {
        *it = json::Dump(*it);
      } catch (const json::EncodeError& e) {
        log::Error("Failed to marshal ports update", {{"error", std::string(e.what())}});
        changes.erase(it);
      }
    }

    if (auto mode = Take(changes, "operationMode"); mode && mode->is_string()) {
      const std::string m = mode->get<std::string>();
      if (m == "always_on" || m == "deep_sleep") {
        if (m == "deep_sleep") {
          auto relays = tx.CountRelays(id);
          if (!relays) return relays.error();
          if (*relays > 0) return Error("DEEP_SLEEP_ACTUATOR_CONFLICT");
        }
        if (m != cur.OperationMode) {
          set("operation_mode", m);
          if (m == "always_on" && cur.OperationMode == "deep_sleep" && cur.Status == "offline")
            set("status", "sleeping");
          if (m == "deep_sleep") pendingSetModeDeepSleep = true;
        }
      }
    }

    // Bounds of the deep-sleep settings; a value that is not a number is ignored.
    struct Bounded {
      const char* key;
      const char* column;
      int64_t low;  // below: raised to `lowTo`
      int64_t lowTo;
      int64_t high;  // above: lowered to it
    };
    const Bounded bounded[] = {
        {"sleepInterval", "sleep_interval", 120, 120, INT64_MAX},
        {"wifiRetries", "wifi_retries", 1, 1, 10},
        {"wifiRetryDelay", "wifi_retry_delay", 2, 2, 30},
    };
    for (const auto& b : bounded) {
      auto v = Take(changes, b.key);
      if (!v) continue;
      auto n = WholeNumber(*v);
      if (!n) {
        log::Warn("⚠️ Ignored a controller setting that is not a number", {{"id", id}, {"key", b.key}});
        continue;
      }
      int64_t x = *n;
      if (x < b.low) x = b.lowTo;
      if (x > b.high) x = b.high;
      set(b.column, x);
    }

    for (auto& [key, value] : changes.items()) {
      auto column = db::ResolveControllerColumn(key);
      if (!column) return Error("no such column: " + key);
      if (*column == "conn_mqtt_auth" && value.is_string() && value.get<std::string>() == storedMasked) continue;
      auto checked = db::ControllerColumnValue(key, *column, value);
      if (!checked) return checked.error();
      set(*column, std::move(*checked));
    }
    return tx.Update(id, values);
  });
  if (!written) return written.error();

  // After the commit: what the change means for the board link and for what hangs on the board.
  if (activated) {
    log::Info("✅ Controller activated — waiting for background hardware verification", {{"id", id}});
    tasks_->Submit([this, id] {
      log::Info("🔌 Background reconnecting active controller", {{"id", id}});
      if (Status st = hardware_.RefreshController(id); !st)
        log::Warn("⚠️ Background refresh of activated controller failed", {{"id", id}, {"error", st.error()}});
    });
  }
  if (deactivated) {
    if (Status st = db::CascadeControllerStatus(db_, bus_, id, "disabled"); !st)
      log::Warn("⚠️ Failed to disable the devices of a controller", {{"id", id}, {"error", st.error()}});
    log::Info("⛔ Controller deactivated — all linked devices and relays set to DISABLED state", {{"id", id}});
  }
  if (closeLink) manager_.Disconnect(id);

  auto reloaded = db::FindController(db_, id);
  if (!reloaded) return reloaded.error();
  db::ControllerRow row = std::move(*reloaded);

  if (pendingSetModeDeepSleep) {
    if (Status st = db::UpdateControllerColumns(db_, id, {{"status", "sleeping"}}, secrets_); !st) return st.error();
    row.Status = "sleeping";
    const int64_t sleep = row.SleepInterval;
    tasks_->Submit([this, id, sleep] {
      log::Info("🌙 Sending SET_MODE→deep_sleep to controller", {{"id", id}, {"sleep", sleep}});
      board::HardwarePacket packet;
      packet.Cmd = "SET_MODE";
      packet.Params = json::Map({{"mode", "deep_sleep"}, {"sleep", sleep}});
      (void)manager_.EnqueueCommand(id, kSetModeTimeout, packet);  // the board sleeps without answering
    });
  }
  return Present(std::move(row));
}

Status ControllerService::DeleteController(const std::string& id) {
  manager_.Disconnect(id);
  (void)db::DetachControllerDevices(db_, id);
  (void)db::DetachControllerRelays(db_, id);
  log::Info("🗑️ Controller deleted — transport closed, devices and relays detached", {{"id", id}});

  // The rename and the mark in one transaction: a controller is never left renamed but live.
  return db::RunControllerTransaction(db_, secrets_, [&](db::ControllerTransaction& tx) -> Status {
    auto c = tx.Find(id);
    if (!c) return {};  // unknown or already deleted: nothing to do
    return tx.Update(id,
                     {{"name", c->Name + "_del_" + LocalTimeOfDay()}, {"deleted_at", db::FormatJsonTime(db::Now())}});
  });
}

Status ControllerService::RestoreController(const std::string& id, const std::string& newName) {
  return db::RunControllerTransaction(db_, secrets_, [&](db::ControllerTransaction& tx) -> Status {
    auto c = tx.FindAnyState(id);
    if (!c) return c.error();
    if (!newName.empty()) c->Name = newName;
    c->DeletedAt.reset();
    c->UpdatedAt = db::Now();
    return tx.Save(*c);
  });
}

Status ControllerService::HardDeleteController(const std::string& id) { return db::HardDeleteController(db_, id); }

Result<std::vector<db::BusOccupant>> ControllerService::GetBusOccupiedIds(const std::string& id,
                                                                          const std::string& busPort) {
  return db::ListBusOccupiedIds(db_, id, busPort);
}

Result<std::vector<db::OccupiedAddr>> ControllerService::GetI2COccupiedAddresses(const std::string& id,
                                                                                 const std::string& busPort) {
  return db::ListI2COccupiedAddresses(db_, id, busPort);
}

}  // namespace vm::inventory
