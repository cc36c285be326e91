// Rendering of rule templates, the block reports and the chat ids of configurations.
#include "notify/templates.h"

#include <gtest/gtest.h>

#include <map>

namespace vm::notify {
namespace {

// Checks three functions of the templates header with tables of JSON text and the exact result
// wanted: placeholder substitution, block reports, and chat ids read from loosely typed values.
// Each row is parsed by one helper, passed to the function under test and compared whole, so
// spaces, line breaks and number formats are part of what is pinned. Rows share no state, and the
// scoped trace names the row that failed, so a new case needs only a new row.
json::Value J(const char* text) { return json::Parse(text); }

// The data is kept as text so that a row can hold a non-object such as a bare string, and so that
// a null pointer can mean no data at all.
struct RenderCase {
  const char* name;
  const char* text;
  const char* data;  // nullptr: no data
  const char* want;
};

TEST(TemplatesTest, RendersPlaceholdersOverTheEventsData) {
  // The message placeholders share one cascade: a non-empty msg, then message, then the reason
  // with its details, and last "Unknown error". Issues become bullet lines, but a bare 7 in the
  // list prints without a bullet. In the numbers row the brackets around d belong to the template,
  // so null renders as empty text, while the final [] is how an empty array prints. A placeholder
  // without a value stays as written, inner spaces included.
  const RenderCase cases[] = {
      {"spaces and exact keys", "Stopped {{ programName }}: {{reason}}",
       R"({"programName":"Tomatoes","reason":"TELEGRAM_BOT_COMMAND","programID":"p"})",
       "Stopped Tomatoes: TELEGRAM_BOT_COMMAND"},
      {"reason and one issue", "{{message}}",
       R"({"reason":"PREFLIGHT_GUARD_FAILED","details":[{"deviceName":"Pump","reason":"offline","flowName":"Fill"}]})",
       "PREFLIGHT_GUARD_FAILED:\n• Pump: offline (Flow: Fill)"},
      {"issues without flow or device", "{{msg}}",
       R"({"details":[{"deviceName":"Pump","reason":"offline"},{"reason":"gone"},7]})", "• Pump: offline\n• gone\n7"},
      {"details that start a line", "{{ Message }}", R"({"reason":"R","details":"\nD"})", "R:\nD"},
      {"msg first", "{{message}}", R"({"msg":"m","message":"n","reason":"r"})", "m"},
      {"an empty msg falls through", "{{message}}", R"({"msg":"","message":"n"})", "n"},
      {"nothing to say", "{{message}}", R"({"programID":"p"})", "Unknown error"},
      {"normalised key", "{{Program-Name}}", R"({"programName":"Tomatoes"})", "Tomatoes"},
      {"device over the cascade", "{{device}}", R"({"id":"c1","name":"Board A","status":"offline","msg":"x"})",
       "Board A"},
      {"device name over the hardware", "{{device_name}}", R"({"deviceId":"d1","msg":"x"})", "d1"},
      {"numbers, booleans and null", "{{a}} {{b}} {{c}} [{{d}}] {{e}} {{f}}",
       R"({"a":1000000,"b":2.5,"c":true,"d":null,"e":2.5e-05,"f":[]})", "1e+06 2.5 true [] 2.5e-05 []"},
      {"nested values", "{{o}} {{l}}", R"({"o":{"k":"v","a":null},"l":[1,"x"]})", "map[a:<nil> k:v] 1\nx"},
      {"unknown placeholder", "Hi {{ nobody }} {{x}}", R"({"x":1})", "Hi {{ nobody }} 1"},
      {"twice", "{{x}}-{{x}}", R"({"x":"a"})", "a-a"},
      {"not an object", "Hi {{x}}", R"("text")", "Hi {{x}}"},
      {"no data", "Hi {{x}}", nullptr, "Hi {{x}}"},
      {"empty template", "", R"({"x":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row without data takes its own call, since the function gets a pointer: nullptr here,
    // the address of a parsed value in the other branch.
    if (c.data == nullptr) {
      EXPECT_EQ(RenderTemplate(c.text, nullptr), c.want);
    } else {
      const json::Value data = J(c.data);
      EXPECT_EQ(RenderTemplate(c.text, &data), c.want);
    }
  }
}

struct BlockCase {
  const char* name;
  const char* data;
  const char* want;
};

TEST(TemplatesTest, BlockReportsShowTheHeaderAndTheDetailsOfTheBlock) {
  // The block's content picks the section: an action in the inputs makes an actuator report,
  // readings in the outputs make a sensor report, and neither leaves the header alone. A missing
  // status counts as completed. In the reading without a standard value, the two spaces after N/A
  // enclose an empty unit. The 12.25 s wall clock is exact in binary, so the tie rounds to even
  // and prints 12.2.
  const BlockCase cases[] = {
      {"success header", R"({"status":"success","label":"Fill"})", "✅ Block Completed: Fill"},
      {"error header", R"({"status":"error","label":"Fill","error":"boom"})", "❌ Block Failed: Fill\n\nError: boom"},
      {"sensor, one unit", R"({"status":"error","label":"pH","error":"e","inputs":{"deviceName":"Probe"},
         "outputs":{"reading_standard":{"val":6.5,"unit":"pH"},"reading_raw":{"val":6.5,"unit":"pH"}}})",
       "❌ Block Failed: pH\n\nError: e\n\nSensor: Probe\nReading: 6.50 pH"},
      {"sensor, raw in another unit", R"({"status":"success","label":"pH","inputs":{"deviceId":"d1"},
         "outputs":{"reading_standard":{"val":6.5,"unit":"pH"},"reading_raw":{"val":1.234,"unit":"V"}}})",
       "✅ Block Completed: pH\n\nSensor: d1\nReading: 6.50 pH (Raw: 1.23 V)"},
      {"sensor without a standard reading",
       R"({"label":"pH","inputs":{},"outputs":{"reading_raw":{"val":2,"unit":"V"}}})",
       "✅ Block Completed: pH\n\nSensor: \nReading: N/A  (Raw: 2.00 V)"},
      {"actuator, wall clock only", R"({"label":"P","inputs":{"deviceName":"Pump","action":"ON"},
         "outputs":{"duration":0,"wallClockDuration":12}})",
       "✅ Block Completed: P\n\nActuator: Pump\nAction: ON (Wall Clock: 12.0s)"},
      {"actuator, every line", R"({"label":"P","inputs":{"deviceName":"Pump","action":"DOSE"},
         "outputs":{"duration":10,"wallClockDuration":12.25,"pausedDuration":2,"targetMl":50}})",
       "✅ Block Completed: P\n\nActuator: Pump\nAction: DOSE\nDuration: 10.0s (Wall Clock: 12.2s)\nPaused: 2.0s\n"
       "Volume: 50.0 ml"},
      {"witness, rising, known device", R"({"label":"P","inputs":{"deviceName":"Pump","action":"ON",
         "sensor_capture":{"sensor_id":"dev-ec","unit":"mS","start_val":1,"end_val":1.5,"delta":0.5}}})",
       "✅ Block Completed: P\n\nActuator: Pump\nAction: ON\n\nWitness Sensor: EC probe\n  • Start: 1.00 mS\n"
       "  • End: 1.50 mS\n  • Delta: +0.50 mS"},
      {"witness, falling, unknown device", R"({"label":"P","inputs":{"action":"ON",
         "sensor_capture":{"sensor_id":"other","unit":"mS","start_val":1.5,"delta":-0.5}}})",
       "✅ Block Completed: P\n\nActuator: \nAction: ON\n\nWitness Sensor: other\n  • Start: 1.50 mS\n"
       "  • End: N/A mS\n  • Delta: -0.50 mS"},
      {"witness without delta", R"({"label":"P","inputs":{"action":"ON","sensor_capture":{"sensor_id":"x"}}})",
       "✅ Block Completed: P\n\nActuator: \nAction: ON\n\nWitness Sensor: x\n  • Start: N/A \n  • End: N/A \n"
       "  • Delta: N/A "},
      {"neither", R"({"label":"W","inputs":{"deviceId":"d"},"outputs":{}})", "✅ Block Completed: W"},
  };
  // Knows a single device, so the other witness rows show the fallback: with no name found, the
  // report prints the raw sensor id.
  const auto names = [](const std::string& id) -> std::optional<std::string> {
    if (id == "dev-ec") return "EC probe";
    return std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BlockReport(J(c.data), names), c.want);
  }
}

TEST(TemplatesTest, ChatIdsAreReadLikeAFormattedScan) {
  // Text is read as optional spaces, a sign and digits up to the first other character, so "
  // 42abc" gives 42. Text without digits gives 0, not nullopt, and so does one too large for 64
  // bits, such as the twenty nines. Numbers lose their fraction, 42.9 becoming 42. Only the other
  // JSON kinds yield nullopt, so a caller must treat 0 and nullopt as different answers.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {R"("-100123")", -100123},
      {R"("  42abc")", 42},
      {R"("+7")", 7},
      {R"("abc")", 0},
      {R"("")", 0},
      {R"("-")", 0},
      {"42.9", 42},
      {"-1e3", -1000},
      {"123", 123},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"("99999999999999999999")", 0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ChatIdOf(J(text)), want);
  }
}

}  // namespace
}  // namespace vm::notify
