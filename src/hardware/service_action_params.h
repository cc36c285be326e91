#pragma once
// The pure half of service actions and channel tests: turning a catalog entry, the wiring read
// from the database and the request's value into the parameters of one board packet, and deciding
// which configuration field a successful action changed. Nothing here reads the database or talks
// to a board, so every rule can be checked from tables.
//
//   auto entry = ReadServiceActionEntry(*FindActionEntry(tmpl["serviceActions"], "set_baud_rate"));
//   auto params = BuildDeviceActionParams(*entry, context, value);   // fails before anything is sent
//   auto writeBack = DeviceWriteBackValue(*entry, *params, value);    // what to store once it worked
//
// Catalog entries come in two shapes. The flat one carries `hwCmd`, `params` (a member that is
// exactly "$input" stands for the request's value) and `options`. The descriptive one carries a
// list of input descriptors under `params` and the packet under `command` {hwCmd, params}, whose
// placeholders are "$" and a descriptor's key. ReadServiceActionEntry brings both to the flat form,
// so one set of builders serves both.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace vm::hardware {

// A service action entry in the flat form the builders take.
struct ServiceActionEntry {
  std::string id;
  std::string kind;                            // the packet's cmd: hwCmd, or "MODBUS_RTU" when none
  json::Value params = json::Value::object();  // the entry's parameters; "$input" marks the request value
  json::Value options;                         // list of choices, or null
  std::string syncConfigKey;
  bool descriptive = false;    // came in the descriptive shape
  bool valueRequired = false;  // a descriptor marks its input required
};

// The first element of `actions` (when it is a list) that is an object whose text "id" is `id`.
const json::Value* FindActionEntry(const json::Value& actions, std::string_view id);

// Reads an entry of either shape. A descriptive entry without a `command` object holding a
// `params` object would leave a packet made of defaults alone, which would write registers the
// entry never named: it is refused with "action '<id>' has no command to send". In the flat form
// produced from a descriptive entry, each descriptor placeholder (in a Modbus command every text
// beginning with "$") becomes "$input", a Modbus `val` becomes `value`, and each option of the
// descriptor's choices gains `rawBaud` from its `baud`.
Result<ServiceActionEntry> ReadServiceActionEntry(const json::Value& entry);

// "value is required for action '<id>'" when a descriptor requires an input and `v` is null.
Status CheckRequiredValue(const ServiceActionEntry& entry, const json::Value& v);

// --- request values as numbers ---

// The error of a value that must be a number and is not: "invalid value for action '<id>': a
// number is required".
Error NumberRequired(std::string_view actionId);

// `v` as a whole number for a Modbus word: an integer as it is, a floating-point number truncated
// toward zero (clamped to 64 bits), a text holding a decimal number as that number truncated;
// nullopt for anything else.
std::optional<int64_t> DecimalInput(const json::Value& v);
// The same, also taking a text holding a hexadecimal number after "0x" or "0X" (an I2C byte).
std::optional<int64_t> ByteInput(const json::Value& v);
// A negative word travels as its 16-bit two's complement (n + 65536); others unchanged.
int64_t TwosComplement16(int64_t n);
// The "0x" form of a bus address: at least two lower-case hexadecimal digits (18 -> "0x12").
std::string HexAddressText(int64_t n);
// The address text a request value stands for: an integer or a truncated floating-point number
// in the "0x" form; a text holding a hexadecimal number after "0x" (either case) lower-cased; a
// text holding a decimal number in the "0x" form of that number; nullopt for anything else.
std::optional<std::string> AddressTextInput(const json::Value& v);
// A stored or catalog address read as a number: a text beginning "0x" (any case) as hexadecimal,
// any other text as a decimal integer (0 when it does not parse), an integer as it is, a
// floating-point number truncated, anything else 0.
int64_t AddressNumber(const json::Value& source);

// --- options ---

// Whether an option's `value` matches the request value: numbers of the same kind when equal;
// an integer option and a floating-point value when the value's truncation equals it; a
// floating-point option and an integer value when the option's truncation equals it; a text
// option when the value's default text form (9600 as "9600", a text as itself) equals it.
bool OptionMatches(const json::Value& optionValue, const json::Value& v);
// The first object of `options` whose value matches `v`; nullptr when none does or `v` is null.
const json::Value* ChooseOption(const json::Value& options, const json::Value& v);

// --- device actions ---

// What a device action's packet is built from besides the entry and the value.
struct DeviceActionContext {
  json::Value configMap;  // the device configuration map, already fitted to the wiring
  int64_t ownBaudRate = 0;
  int64_t ownSlaveId = 0;
  bool hasParent = false;
  int64_t parentBaudRate = 0;
  int64_t parentSlaveId = 0;
  std::string parentAddr;
};

// The packet parameters by kind ("MODBUS_RTU", "UART_TRANSFER", "I2C_TRANSFER", anything else),
// keys sorted. Fails with NumberRequired when a value that must be a number is not one.
Result<json::Value> BuildDeviceActionParams(const ServiceActionEntry& entry, const DeviceActionContext& context,
                                            const json::Value& v);
// The single kinds, for the tables.
Result<json::Value> DeviceModbusParams(const ServiceActionEntry& entry, const DeviceActionContext& context,
                                       const json::Value& v);
json::Value DeviceUartParams(const ServiceActionEntry& entry, const DeviceActionContext& context, const json::Value& v);
Result<json::Value> DeviceI2cParams(const ServiceActionEntry& entry, const DeviceActionContext& context,
                                    const json::Value& v);
// Every entry parameter, a member that is exactly "$input" replaced by `v` as it came.
json::Value PlainActionParams(const json::Value& params, const json::Value& v);

// The configuration field a successful device action changes.
struct DeviceWriteBack {
  std::string key;    // "slaveId", "baudRate" or "addr"
  json::Value value;  // an integer, or the address text
};
// The write-back of the entry's syncConfigKey, decided before the packet is sent: nullopt when
// nothing is to be written (another key; a baud rate below 1), NumberRequired when the value it
// needs is not a number.
Result<std::optional<DeviceWriteBack>> DeviceWriteBackValue(const ServiceActionEntry& entry,
                                                            const json::Value& packetParams, const json::Value& v);

// --- expanders ---

// The pins of the controller port an expander hangs on; unset members are not sent.
struct ExpanderBus {
  std::optional<int64_t> rx, tx;    // the port's rxPin and txPin when numbers
  std::optional<int64_t> sda, scl;  // from its mappedPins, each only when above 0
};
// Reads the port `busPortId` of a controller template's `ports`. A missing port gives nothing.
ExpanderBus ReadExpanderBus(const json::Value& controllerTemplate, std::string_view busPortId);

// The expander configuration's baudRate when at least 1 (truncated), else 9600.
int64_t ExpanderBaud(const json::Value& config);
// The ADC gain of a channel test: defaultGain, else gain, each when at least 1 (truncated); else 1.
int64_t ExpanderGain(const json::Value& config);

// What an expander's packets are built from besides the entry and the value.
struct ExpanderContext {
  ExpanderBus bus;
  int64_t i2cAddress = 0;  // the bus address, and the slave id of a Modbus board
  json::Value config;      // the expander's configuration object; null counts as empty
};

// The parameters of an expander service action by kind. "MODBUS_RTU": the bus, baud and slave
// id, then every entry parameter, where a text beginning with "$" (also inside a list) stands for
// the value; since every Modbus parameter is a number, the value must be a number or a text
// holding one (sent as that number), else NumberRequired. The I2C kinds: sda, scl and addr, then
// the entry parameters with "$input" replaced by the value as it came. Anything else: the entry
// parameters with "$input" replaced.
Result<json::Value> BuildExpanderActionParams(const ServiceActionEntry& entry, const ExpanderContext& context,
                                              const json::Value& v);

// The record change a successful expander action makes.
struct ExpanderWriteBack {
  std::optional<int64_t> address;   // new i2c address / slave id
  std::optional<int64_t> baudRate;  // new config baudRate
};
// The new number is the packet's `value` (truncated), else the value's when it is a number, else
// 0; "slaveId" and "addr" write it as the address when above 0, "baudRate" looks it up among the
// options (their `rawBaud`), else takes it when above 0. nullopt when nothing is written.
std::optional<ExpanderWriteBack> ExpanderWriteBackValue(const ServiceActionEntry& entry,
                                                        const json::Value& packetParams, const json::Value& v);

// The channel command for a state: READ for 2 and -1; otherwise WRITE, else ON (state 1) or OFF,
// else READ. Error "no suitable WRITE/ON/OFF/READ command found in expander template" when the
// member chosen is no object.
Result<json::Value> ChooseChannelCommand(const json::Value& commands, int64_t state);
// The channel test's parameters for the command's hwCmd: "MODBUS_RTU" writes (or reads) the coil
// channel - 1 (at least 0) with 65280 for state 1, else 0; "I2C_SEQUENCE" sends the command's
// steps filled for the channel, with each "read_modify_write" step carrying the channel and the
// state; "I2C_UART_BRIDGE" names the channel and reads four bytes; anything else sends nothing.
json::Value ChannelTestParams(const json::Value& command, const ExpanderContext& context, int64_t channel,
                              int64_t state);

}  // namespace vm::hardware
