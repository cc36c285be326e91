/*
 * Carries out catalog service actions on devices and expanders, and switches single expander
 * channels for tests. An action is looked up in its template, checked and turned into one packet
 * before anything is sent; once the board has answered without an error, a changed slave id, baud
 * rate or address is stored and returned as updatedConfig. Channel tests and the ledger's owed
 * switch-offs share SwitchChannelLocked under channelMu_, which also guards ledger_ and route_. A
 * timed pulse is refused without a ledger, so UseLedger has to come before pulses and before
 * RecoverPulses.
 */
#include "hardware/service_actions.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "board/packet.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "db/auto_off_store.h"
#include "db/controller_store.h"
#include "db/device_store.h"
#include "db/expander_store.h"
#include "db/record_helpers.h"
#include "hardware/command_building.h"
#include "hardware/hardware_manager.h"
#include "hardware/owed_off_ledger.h"
#include "hardware/service_action_params.h"
#include "hardware/template_manager.h"

namespace vm::hardware {
namespace {

using std::chrono::milliseconds;

// A pulse longer than this is cut to it: the wait must stay within the clock's range, and a
// relay switched off early is the safe side.
constexpr int64_t kLongestPulseMs = int64_t{365} * 24 * 3600 * 1000;

// Either field is enough: a controller in "deep_sleep" mode counts as sleeping whatever its status
// says.
bool Sleeping(const db::ControllerRow& c) { return c.OperationMode == "deep_sleep" || c.Status == "sleeping"; }

// The value's type has to fit the key: an integer for "slaveId" and "baudRate", a text for "addr".
// Another key leaves the configuration as it was.
void ApplyToConfig(db::DeviceConfig& config, const DeviceWriteBack& wb) {
  if (wb.key == "slaveId") {
    config.SlaveID = wb.value.get<int64_t>();
  } else if (wb.key == "baudRate") {
    config.BaudRate = wb.value.get<int64_t>();
  } else if (wb.key == "addr") {
    config.Addr = wb.value.get<std::string>();
  }
}

// The log texts and value field of each write-back key.
struct WriteBackLog {
  const char* self;
  const char* parent;
  const char* child;
  const char* field;
};
// Whatever is neither "slaveId" nor "baudRate" gets the addr texts, so a new write-back key needs
// its own branch here as well as in ApplyToConfig.
WriteBackLog LogFor(const std::string& key) {
  if (key == "slaveId")
    return {"Device slaveId updated in DB", "Synced slaveId to parent device in DB",
            "Synced slaveId to child device in DB", "newSlaveId"};
  if (key == "baudRate")
    return {"Device baudRate updated in DB", "Synced baudRate to parent device in DB",
            "Synced baudRate to child device in DB", "newBaudRate"};
  return {"Device addr updated in DB", "Synced addr to parent device in DB", "Synced addr to child device in DB",
          "newAddr"};
}

// `updatedConfig` stays null when the action changed no stored field; the member is present in the
// answer either way.
json::Value ActionAnswer(const std::string& actionId, const std::string& kind, json::Value result,
                         json::Value updatedConfig) {
  json::Value answer = json::Value::object();
  answer["actionId"] = actionId;
  answer["hwCmd"] = kind;
  answer["result"] = std::move(result);
  answer["updatedConfig"] = std::move(updatedConfig);
  return answer;
}

}  // namespace

// The two mutexes are shared with other writers and held by reference, so they must outlive this
// object. No ledger is connected here: that is left to UseLedger.
ServiceActions::ServiceActions(db::Database& db, const TemplateManager& templates, HardwareManager& manager,
                               std::mutex& deviceWrites, std::mutex& expanderWrites, ServiceActionTimings timings,
                               NowFunction now)
    : db_(db),
      templates_(templates),
      manager_(manager),
      deviceWrites_(deviceWrites),
      expanderWrites_(expanderWrites),
      timings_(timings),
      now_(OrSystemNow(std::move(now))) {}

// What the ledger's route reaches this object through: a call that comes after the object left
// the ledger finds `actions` null, and the object's end waits for a call in progress.
struct ServiceActions::Route {
  std::mutex mu;
  // Read and cleared only under `mu`. The ledger's handler shares ownership of the Route, so this
  // pointer can be checked even after the ServiceActions object has ended.
  ServiceActions* actions = nullptr;
};

// The order matters: the owed switch-offs travel back through the route into this object, so they
// are settled while it is still connected. Detached first, each attempt would find `actions` null
// and fail.
ServiceActions::~ServiceActions() {
  SwitchOffPulses();
  UseLedger(nullptr);
}

namespace {

// Written into each pulse's row and also the name the handler is registered under; the two must
// agree for a row to find its way back here.
constexpr const char* kChannelOff = "CHANNEL_OFF";
// Marks the ledger rows that belong to pulses, so that counting and settling them leaves other
// owners' rows alone.
constexpr const char* kPulseOwner = "channel-test";

// One key per channel, for example "channel:ex1:3" for channel 3 of expander "ex1". Arm, Disarm
// and Adopt must all use this form, or a later switch would not find the row of an earlier pulse.
std::string ChannelKey(const std::string& expanderId, int64_t channel) {
  return "channel:" + expanderId + ":" + std::to_string(channel);
}

}  // namespace

// Moves this object from its present ledger to `ledger`, or just detaches it when null. channelMu_
// is released before the old route's `mu` is taken, because the handler locks them the other way
// round, `mu` first and then channelMu_; holding both here could deadlock.
void ServiceActions::UseLedger(OwedOffLedger* ledger) {
  std::shared_ptr<Route> old;
  OwedOffLedger* oldLedger = nullptr;
  {
    std::lock_guard lock(channelMu_);
    oldLedger = ledger_;
    old = std::move(route_);
    ledger_ = ledger;
  }
  if (old) {
    // The old ledger gets an empty handler first; a call that already holds the old one is then
    // dealt with through the route's lock and its null pointer.
    if (oldLedger != nullptr) oldLedger->Route(kChannelOff, {});
    std::lock_guard lock(old->mu);  // a switch-off in progress ends first
    old->actions = nullptr;
  }
  if (ledger == nullptr) return;
  auto route = std::make_shared<Route>();
  route->actions = this;
  {
    std::lock_guard lock(channelMu_);
    route_ = route;
  }
  // The handler captures the shared Route and not `this`, since a copy of it may still be called
  // after this object is gone.
  ledger->Route(kChannelOff, [route](const db::AutoOffRow& row, uint64_t generation) -> OwedOffLedger::Attempt {
    std::lock_guard lock(route->mu);
    if (route->actions == nullptr) return {OwedOffLedger::Outcome::Failed, "the channel tests are stopping"};
    ServiceActions& self = *route->actions;
    std::lock_guard section(self.channelMu_);
    // Checked under channelMu_, because a channel test may have run while this call waited for the
    // lock. If that test started a new pulse or ended the old one, sending the switch-off now
    // would cut the newer state short.
    if (self.ledger_ == nullptr || !self.ledger_->IsCurrent(row.DeviceID, generation))
      return {OwedOffLedger::Outcome::Superseded, {}};
    const std::string expanderId = json::GetString(row.Params, "expanderId");
    const json::Value* ch = json::Member(row.Params, "channel");
    const int64_t channel = ch != nullptr ? json::Int64Of(*ch).value_or(-1) : -1;
    // State 0 with no pulse arms nothing new. On success SwitchChannelLocked also disarms the
    // channel's key itself, before Done is reported.
    auto off = self.SwitchChannelLocked(expanderId, channel, 0, 0);
    if (off) return {OwedOffLedger::Outcome::Done, {}};
    // Kept while the expander is there to be switched through; a removed expander has nothing
    // left to switch off.
    if (!db::FindLiveExpander(self.db_, expanderId)) {
      log::Error("❌ [ChannelTest] Switch-off after a pulse failed; its expander is gone",
                 {{"expanderId", expanderId}, {"channel", channel}, {"error", off.error()}});
      return {OwedOffLedger::Outcome::Done, {}};
    }
    return {OwedOffLedger::Outcome::Failed, off.error().Message()};
  });
}

// The one way to a board for device actions, expander actions and channel tests. Each packet asks
// the manager for its id, and commandTimeout is passed along as the limit of the exchange.
Result<json::Value> ServiceActions::Send(const std::string& controllerId, const std::string& kind, json::Value params) {
  board::HardwarePacket packet;
  packet.ID = manager_.NextPacketId(PacketIdFormat::kMillis, now_());
  packet.Cmd = kind;
  packet.Params = std::move(params);
  return manager_.EnqueueCommand(controllerId, timings_.commandTimeout, packet);
}

// Runs in three stages: look up and check, send, write back. An error before or during the send
// leaves the stored configurations untouched; after a successful send nothing turns the answer
// into an error any more.
Result<json::Value> ServiceActions::ExecuteDeviceServiceAction(const std::string& deviceId, const std::string& actionId,
                                                               const json::Value& value) {
  auto device = db::FindDevice(db_, deviceId);
  if (!device) return Error::Wrap("device " + deviceId + " not found: ", device.error());
  const std::string& driverId = device->Config.DriverID;
  TemplatePtr tmpl = templates_.GetDeviceTemplate(driverId);
  if (!tmpl) return Error("template for driver " + driverId + " not found");
  auto actions = tmpl->find("serviceActions");
  if (actions == tmpl->end() || !actions->is_array())
    return Error("device template " + driverId + " has no serviceActions declared");
  const json::Value* raw = FindActionEntry(*actions, actionId);
  if (raw == nullptr) return Error("action '" + actionId + "' not found in device template");
  auto entry = ReadServiceActionEntry(*raw);
  if (!entry) return entry.error();
  if (Status st = CheckRequiredValue(*entry, value); !st) return st.error();

  auto route = ResolveControllerAndParent(db_, *device);
  if (!route) return Error::Wrap("failed to resolve controller: ", route.error());
  // Only a controller row that says it sleeps refuses the action; a row that cannot be read does
  // not stop it here.
  if (auto controller = db::FindController(db_, route->ControllerID); controller && Sleeping(*controller))
    return Error("CONTROLLER_SLEEPING: Cannot send service command to sleeping controller " + route->ControllerID);

  DeviceActionContext context;
  context.configMap = device->Config.ConfigMap();
  // The template's own "commands" and "hardware" objects go into the map before InjectIOArguments
  // works on it. A member that is missing or no object is left out.
  for (const char* key : {"commands", "hardware"}) {
    auto it = tmpl->find(key);
    if (it != tmpl->end() && it->is_object()) json::MapSet(context.configMap, key, *it);
  }
  // A child is reached through its parent's wiring, so the pins are resolved for the parent when
  // there is one, while the baud rate and slave id below are still the device's own.
  const db::Device& wired = route->Parent ? *route->Parent : *device;
  InjectIOArguments(db_, templates_, wired, context.configMap);
  context.ownBaudRate = device->Config.BaudRate;
  context.ownSlaveId = device->Config.SlaveID;
  // Without a parent these members keep their defaults, 0 and an empty text, and hasParent tells
  // that apart from a parent whose stored values are 0.
  if (route->Parent) {
    context.hasParent = true;
    context.parentBaudRate = route->Parent->Config.BaudRate;
    context.parentSlaveId = route->Parent->Config.SlaveID;
    context.parentAddr = route->Parent->Config.Addr;
  }

  // Everything that can refuse the request does so before the board is asked.
  auto params = BuildDeviceActionParams(*entry, context, value);
  if (!params) return params.error();
  auto writeBack = DeviceWriteBackValue(*entry, *params, value);
  if (!writeBack) return writeBack.error();

  auto result = Send(route->ControllerID, entry->kind, *params);
  if (!result) return Error::Wrap("hardware execution failed: ", result.error());

  json::Value updatedConfig;
  // The Result was checked before the send; this tests the optional inside it. An action that
  // changes no stored field skips the writes and answers with a null updatedConfig.
  if (const std::optional<DeviceWriteBack>& wb = *writeBack) {
    const WriteBackLog logs = LogFor(wb->key);
    // Under the device service's write lock, each row is read as it is now and only the one
    // field changes, so an edit saved while the board was busy survives.
    std::lock_guard lock(deviceWrites_);
    auto writeOne = [&](const std::string& id, const char* message, const char* idField) {
      // A row deleted while the board was busy is skipped without an error, since the board has
      // already carried out the action.
      auto row = db::FindDevice(db_, id);
      if (!row) return;
      ApplyToConfig(row->Config, *wb);
      if (db::SetDeviceConfig(db_, id, row->Config)) log::Info(message, {{idField, id}, {logs.field, wb->value}});
    };
    // The same value goes to the device, to its parent if it has one, and to the devices listed as
    // its children, so their stored settings stay in step.
    writeOne(device->ID, logs.self, "deviceId");
    if (route->Parent) writeOne(route->Parent->ID, logs.parent, "parentId");
    // The children are read under the lock already held, so their configurations are current and
    // can be changed directly, without the second read writeOne makes.
    if (auto children = db::ListChildDevices(db_, device->ID)) {
      for (auto& child : *children) {
        ApplyToConfig(child.Config, *wb);
        if (db::SetDeviceConfig(db_, child.ID, child.Config))
          log::Info(logs.child, {{"childId", child.ID}, {logs.field, wb->value}});
      }
    }
    // Holds the one changed field, for example {"slaveId": 5}.
    updatedConfig = json::Map({{wb->key, wb->value}});
  }
  return ActionAnswer(actionId, entry->kind, std::move(*result), std::move(updatedConfig));
}

struct ServiceActions::ExpanderTarget {
  TemplatePtr definition;  // keeps what the check picked from it alive through a catalog reload
  std::string controllerId;
  ExpanderContext context;
};

// Collects what a packet to an expander needs. The caller's `check` runs once the definition is
// found but before the controller is looked up, so an unknown action or command is reported ahead
// of a sleeping controller. `sleeping` is the error text for that last case.
Result<ServiceActions::ExpanderTarget> ServiceActions::OpenExpander(const std::string& expanderId, const char* sleeping,
                                                                    const DefinitionCheck& check) {
  auto expander = db::FindLiveExpander(db_, expanderId);
  if (!expander) return Error::Wrap("expander " + expanderId + " not found: ", expander.error());
  const std::string& definitionId = expander->DefinitionID;
  ExpanderTarget target;
  target.definition = templates_.GetExpanderDefinition(definitionId);
  if (!target.definition) return Error("template for expander definition " + definitionId + " not found");
  if (Status st = check(definitionId, *target.definition); !st) return st.error();

  target.controllerId = expander->ControllerId();
  auto controller = db::FindController(db_, target.controllerId);
  if (!controller) return Error::Wrap("controller " + target.controllerId + " not found: ", controller.error());
  if (Sleeping(*controller)) return Error(sleeping);

  // A controller type without a template is no error: the bus pins stay unset and are then not
  // sent.
  if (TemplatePtr board = templates_.GetControllerTemplate(controller->Type))
    target.context.bus = ReadExpanderBus(*board, expander->BusPortID);
  target.context.i2cAddress = expander->I2CAddress;
  target.context.config = expander->Config.is_object() ? expander->Config : json::Value::object();
  return target;
}

// Follows the same stages as the device action but writes only the expander's own record, with no
// parent or children to keep in step.
Result<json::Value> ServiceActions::ExecuteExpanderServiceAction(const std::string& expanderId,
                                                                 const std::string& actionId,
                                                                 const json::Value& value) {
  // Filled by the check below and never null once OpenExpander succeeds. It points into the
  // definition that `target` holds, so `target` must stay alive as long as `raw` is used.
  const json::Value* raw = nullptr;
  auto target = OpenExpander(expanderId, "controller is currently in deep sleep — service actions unavailable",
                             [&](const std::string& definitionId, const json::Value& definition) -> Status {
                               auto actions = definition.find("serviceActions");
                               if (actions == definition.end() || !actions->is_array())
                                 return Error("expander template " + definitionId + " has no serviceActions declared");
                               raw = FindActionEntry(*actions, actionId);
                               if (raw == nullptr)
                                 return Error("action '" + actionId + "' not found in expander template");
                               return Status::Ok();
                             });
  if (!target) return target.error();
  const std::string& controllerId = target->controllerId;
  const ExpanderContext& context = target->context;

  auto entry = ReadServiceActionEntry(*raw);
  if (!entry) return entry.error();
  if (Status st = CheckRequiredValue(*entry, value); !st) return st.error();

  auto params = BuildExpanderActionParams(*entry, context, value);
  if (!params) return params.error();
  // Unlike the device side this cannot refuse the request: a value that yields no number above 0
  // means nothing is written.
  const std::optional<ExpanderWriteBack> writeBack = ExpanderWriteBackValue(*entry, *params, value);

  auto result = Send(controllerId, entry->kind, *params);
  if (!result) return Error::Wrap("hardware execution failed: ", result.error());

  json::Value updatedConfig;
  if (writeBack) {
    // Taken only after the board has answered, so a slow exchange does not hold up other writers
    // of expander records.
    std::lock_guard lock(expanderWrites_);
    if (writeBack->address) {
      const int64_t n = *writeBack->address;
      if (db::SetExpanderI2CAddress(db_, expanderId, n))
        log::Info("Expander address updated in DB", {{"expanderId", expanderId}, {"newAddress", n}});
      // One stored number serves as both the I2C address and the Modbus slave id, so it is
      // reported under both names: 33 gives {"i2cAddress": 33, "slaveId": 33}.
      updatedConfig = json::Map({{"i2cAddress", n}, {"slaveId", n}});
    } else if (writeBack->baudRate) {
      const int64_t baud = *writeBack->baudRate;
      // The configuration as stored now, not as read before the exchange.
      if (auto now = db::FindLiveExpander(db_, expanderId)) {
        json::Value config = now->Config.is_object() ? now->Config : json::Value::object();
        // Stored configurations read back as maps (members sorted), which MapSet keeps.
        json::MapSet(config, "baudRate", baud);
        if (db::SetExpanderConfig(db_, expanderId, config))
          log::Info("Expander baudRate updated in DB", {{"expanderId", expanderId}, {"newBaudRate", baud}});
      }
      updatedConfig = json::Map({{"baudRate", baud}});
    }
  }
  return ActionAnswer(actionId, entry->kind, std::move(*result), std::move(updatedConfig));
}

// Holds channelMu_ through the whole board exchange, so channel tests run one at a time, across
// expanders too, and a switch-off coming from the ledger waits for its turn.
Result<json::Value> ServiceActions::TestExpanderChannel(const std::string& expanderId, int64_t channel, int64_t state,
                                                        int64_t pulseMs) {
  std::lock_guard lock(channelMu_);
  return SwitchChannelLocked(expanderId, channel, state, pulseMs);
}

// The caller must hold channelMu_; both TestExpanderChannel and the ledger's handler do. For a
// pulse the order is arm, send, then commit or revert, so the channel is not asked to go on
// without a recorded switch-off.
Result<json::Value> ServiceActions::SwitchChannelLocked(const std::string& expanderId, int64_t channel, int64_t state,
                                                        int64_t pulseMs) {
  json::Value command;
  auto target = OpenExpander(expanderId, "controller is currently in deep sleep — channel test unavailable",
                             [&](const std::string& definitionId, const json::Value& definition) -> Status {
                               auto commands = definition.find("commands");
                               if (commands == definition.end() || !commands->is_object())
                                 return Error("expander template " + definitionId + " has no commands declared");
                               auto chosen = ChooseChannelCommand(*commands, state);
                               if (!chosen) return chosen.error();
                               command = std::move(*chosen);
                               return Status::Ok();
                             });
  if (!target) return target.error();
  const std::string& controllerId = target->controllerId;
  const std::string kind = json::GetString(command, "hwCmd");
  json::Value params = ChannelTestParams(command, target->context, channel, state);

  // A duration counts only together with state 1: pulseMs 500 with state 0 is a plain switch-off.
  const bool pulse = pulseMs > 0 && state == 1;
  // States outside 0 and 1, such as the reads 2 and -1, leave the relay alone. A running pulse's
  // row must survive them, or reading a channel would cancel its switch-off.
  const bool switches = state == 0 || state == 1;
  const std::string key = ChannelKey(expanderId, channel);
  // A pulse that could not be armed must not leave its channel on: refuse before switching it on.
  if (pulse && ledger_ == nullptr) return Error("channel test refused: nothing can owe its switch-off");
  // Counting and arming happen under the same hold of channelMu_, so two tests cannot both take
  // the last free place.
  if (pulse && ledger_->CountOwned(kPulseOwner) >= kMaxPendingPulses)
    return Error("channel test refused: too many pulses are waiting for their switch-off");
  // The switch-off is written down before the channel goes on, so a crash during the pulse leaves
  // the next start a switch-off to send.
  std::optional<OwedOffLedger::Ticket> ticket;
  if (pulse) {
    // An asked duration of 40000000000 ms is armed as 31536000000 ms, which is 365 days.
    auto armed = ledger_->Arm(key, controllerId, std::min(pulseMs, kLongestPulseMs), kPulseOwner, kChannelOff,
                              json::Map({{"expanderId", expanderId}, {"channel", channel}}));
    if (!armed) return Error::Wrap("channel test refused: its switch-off could not be recorded: ", armed.error());
    ticket = std::move(*armed);
  }

  auto result = Send(controllerId, kind, std::move(params));
  if (!result) {
    // The board confirmed nothing, so the row armed for this pulse is taken back instead of being
    // left to run.
    if (ticket) ledger_->Revert(*ticket);
    return Error::Wrap("channel test execution failed: ", result.error());
  }
  // The channel is as the board confirmed: a pulse's row runs, any older one of the channel ends.
  if (ticket) {
    ledger_->Commit(*ticket);
  } else if (switches && ledger_ != nullptr) {
    // A plain ON (state 1, pulseMs 0) also drops an older pulse's row, so the channel stays on
    // past the time that pulse would have ended. Plain switching works without a ledger, hence the
    // null check.
    ledger_->Disarm(key);
  }

  json::Value answer = json::Value::object();
  answer["expanderId"] = expanderId;
  answer["channelIndex"] = channel;
  answer["state"] = state;
  // Echoes the request: a duration above kLongestPulseMs appears here uncut.
  answer["pulseMs"] = pulseMs;
  answer["result"] = std::move(*result);
  return answer;
}

// Read through now_, so a clock passed to the constructor also decides the start times written by
// RecoverPulses.
int64_t ServiceActions::NowMs() const {
  return std::chrono::duration_cast<milliseconds>(now_().time_since_epoch()).count();
}

// Moves switch-offs from the channel pulse store into the ledger and returns how many it took.
// Each row is adopted before it is deleted: a crash in between leaves it in the store to be
// adopted again under the same key, whereas the other order could lose the switch-off.
size_t ServiceActions::RecoverPulses() {
  auto owed = db::ListChannelPulses(db_);
  if (!owed) {
    log::Error("❌ [ChannelTest] Could not read the owed pulse switch-offs", {{"error", owed.error()}});
    return 0;
  }
  std::lock_guard lock(channelMu_);
  size_t handed = 0;
  for (const auto& row : *owed) {
    // Without a ledger the rows stay in the store, where a later call can still find them.
    if (ledger_ == nullptr) break;
    db::AutoOffRow r;
    r.DeviceID = ChannelKey(row.ExpanderID, row.Channel);
    // A removed expander leaves ControllerID empty but its row is still handed over; the handler
    // then finds the expander gone and closes the row as Done.
    if (auto expander = db::FindLiveExpander(db_, row.ExpanderID); expander) r.ControllerID = expander->ControllerId();
    r.Command = kChannelOff;
    r.Params = json::Map({{"expanderId", row.ExpanderID}, {"channel", row.Channel}});
    r.StartedAtMs = NowMs();
    // The stored due time is kept, so a pulse that ran out while the program was down is already
    // due when handed over. StartedAtMs is the moment of the handover, not the pulse's real start.
    r.DueAtMs = row.DueAtMs;
    r.Owner = kPulseOwner;
    // A row the ledger refuses is logged and stays in the store, and the remaining rows are still
    // tried.
    if (Status st = ledger_->Adopt(std::move(r)); !st) {
      log::Error("❌ [ChannelTest] Could not hand an owed pulse switch-off to the ledger",
                 {{"expanderId", row.ExpanderID}, {"channel", row.Channel}, {"error", st.error()}});
      continue;
    }
    (void)db::DeleteChannelPulse(db_, row.ID);
    ++handed;
  }
  if (handed > 0) log::Info("🔄 [ChannelTest] Owed pulse switch-offs handed to the ledger", {{"count", handed}});
  return handed;
}

// Ends the owed pulses early, as the destructor needs. The pointer is copied and channelMu_
// released before waiting, because each switch-off takes that mutex; keeping it would block the
// very attempts waited for.
void ServiceActions::SwitchOffPulses() {
  OwedOffLedger* ledger = nullptr;
  {
    std::lock_guard lock(channelMu_);
    ledger = ledger_;
  }
  if (ledger == nullptr) return;
  // The mark is taken before Settle, so that attempts Settle sets off count as later than it.
  const uint64_t mark = ledger->Mark();
  const std::vector<std::string> owed = ledger->Settle(kPulseOwner, "STOP");
  // The wait ends after 30 seconds at the latest, so a board that does not answer cannot hold up
  // the shutdown for good.
  ledger->WaitTried(owed, mark, std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

// Gives 0 without a ledger. As channelMu_ is held during a channel test's exchange, this call can
// wait for a running test to finish.
size_t ServiceActions::PendingPulses() const {
  std::lock_guard lock(channelMu_);
  return ledger_ != nullptr ? ledger_->CountOwned(kPulseOwner) : 0;
}

}  // namespace vm::hardware
