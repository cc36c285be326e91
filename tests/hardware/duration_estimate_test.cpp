/*
 * Checks the estimate of how long a device command runs and how many millilitres it delivers. Most
 * tests are tables that RunCases feeds to EstimateDuration, together with a shared unit table, a
 * pump config and calibration JSON. The calibration entry is looked up under a key made of role
 * and strategy, so PumpConfig and Calibrations have to agree on "dosing:volumetric_flow". The
 * remaining tests cover that key, the volume conversion and the reading of numbers from command
 * parameters.
 */
#include "hardware/duration_estimate.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/embedded_fs.h"
#include "core/json.h"
#include "db/device_config.h"
#include "hardware/units.h"
#include "json_test_util.h"

namespace vm::hardware {
namespace {

using json::Value;

// The unit table over the compiled-in catalog, as start-up builds it.
const Service& Units() {
  // Built on the first call and then shared by the tests, which only read from it.
  static const Service svc = Service::Init(&EmbeddedFS::Get());
  return svc;
}

// A dosing pump as the inventory stores it: role "dosing", strategy "volumetric_flow".
Value PumpConfig() {
  // Going through ToJson keeps the JSON names those of db::DeviceConfig instead of a second
  // spelling here.
  db::DeviceConfig c;
  c.DriverID = "dosing_pump";
  c.ActiveRole = "dosing";
  c.ConversionStrategy = "volumetric_flow";
  return c.ToJson();
}

// The entry is pasted in as it is and must be valid JSON by itself.
Value Calibrations(std::string_view entry) {
  return J(std::string(R"({"dosing:volumetric_flow":)") + std::string(entry) + "}");
}

// A timed command expects ml 0, since its duration is not converted into a volume.
struct EstimateWant {
  double seconds;
  double ml;
};

struct EstimateCase {
  std::string name;
  std::string command;
  Value params;
  Value calibrations;
  std::variant<EstimateWant, std::string> want;  // the estimate, or the whole error text
};

// The alternative held by want decides whether success or failure is expected. A failed ASSERT
// returns from this function, so the rows after it are not run; the trace names the row that
// stopped it.
void RunCases(const std::vector<EstimateCase>& cases, const Value& config = PumpConfig()) {
  for (const EstimateCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EstimateDuration(Units(), c.command, c.params, config, c.calibrations);
    if (std::holds_alternative<EstimateWant>(c.want)) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_DOUBLE_EQ(got->Seconds, std::get<EstimateWant>(c.want).seconds);
      EXPECT_DOUBLE_EQ(got->Millilitres, std::get<EstimateWant>(c.want).ml);
    } else {
      ASSERT_FALSE(got.ok()) << got->Seconds << " s";
      EXPECT_EQ(got.error().Message(), std::get<std::string>(c.want));
    }
  }
}

TEST(EstimateDuration, TimedAndOtherCommands) {
  const Value cal = Calibrations(R"({"flow_rate":2})");
  // Set by assignment to get a true integer value, which gives 0 seconds, whereas the parsed 4 of
  // the "stop" row counts.
  Value integerDuration = Value::object();
  integerDuration["duration"] = 3;  // an integer value does not count
  // The timed commands take their seconds from "duration" alone: "ttl" is ignored and calibration
  // is not needed. Other names, "ON" or the lower-case "run_for", give 0 without an error, as does
  // a duration that cannot be read.
  RunCases({
      {"duration as text", "RUN_FOR", J(R"({"duration":"90"})"), cal, EstimateWant{90, 0}},
      {"duration as number", "PULSE", J(R"({"duration":2.5})"), cal, EstimateWant{2.5, 0}},
      {"text with a leading number", "PULSE_ON", J(R"({"duration":"12.5 s","ttl":6000})"), cal, EstimateWant{12.5, 0}},
      {"stop", "STOP_FOR", J(R"({"duration":4})"), cal, EstimateWant{4, 0}},
      {"pause without calibration", "PAUSE", J(R"({"duration":1})"), Value(), EstimateWant{1, 0}},
      {"text without a number", "RUN_FOR", J(R"({"duration":"abc"})"), cal, EstimateWant{0, 0}},
      {"missing duration", "RUN_FOR", J("{}"), cal, EstimateWant{0, 0}},
      {"boolean duration", "RUN_FOR", J(R"({"duration":true})"), cal, EstimateWant{0, 0}},
      {"integer duration", "RUN_FOR", integerDuration, cal, EstimateWant{0, 0}},
      {"plain command", "ON", J(R"({"duration":5})"), cal, EstimateWant{0, 0}},
      {"names are case-sensitive", "run_for", J(R"({"duration":5})"), cal, EstimateWant{0, 0}},
  });
}

TEST(EstimateDuration, DoseThroughTheUnitsCatalog) {
  // Seconds are millilitres divided by the flow rate: 1 L is 1000 ml, and at 4 ml/s that takes 250
  // s. Doses are multiplied by the dose size first, so 3 doses of 2 ml make 6 ml, or 1.5 s at 4
  // ml/s. Of flow_rate, flowRate and value, the first positive number is used. An amount of zero
  // or less gives 0 before the unit's name or the calibration is looked at.
  RunCases({
      {"litres", "DOSE", J(R"({"amount":1,"unit":"L"})"), Calibrations(R"({"flowRate":4})"), EstimateWant{250, 1000}},
      {"half a litre", "DOSE", J(R"({"amount":0.5,"unit":"L"})"), Calibrations(R"({"flow_rate":2.5})"),
       EstimateWant{200, 500}},
      {"millilitres", "DOSE", J(R"({"amount":"10","unit":"ml"})"), Calibrations(R"({"value":2})"), EstimateWant{5, 10}},
      {"gallons", "DOSE", J(R"({"amount":2,"unit":"gal"})"), Calibrations(R"({"flow_rate":10})"),
       EstimateWant{757.082, 7570.82}},
      {"fluid ounces", "DOSE", J(R"({"amount":1,"unit":"floz"})"), Calibrations(R"({"flow_rate":1})"),
       EstimateWant{29.5735, 29.5735}},
      {"doses", "DOSE", J(R"({"amount":3,"unit":"doses"})"), Calibrations(R"({"doseSize":2,"flowRate":4})"),
       EstimateWant{1.5, 6}},
      {"dose", "DOSE", J(R"({"amount":4,"unit":"dose"})"), Calibrations(R"({"dose_size":2.5,"flow_rate":5})"),
       EstimateWant{2, 10}},
      {"first usable flow rate", "DOSE", J(R"({"amount":10,"unit":"ml"})"),
       Calibrations(R"({"flow_rate":-1,"flowRate":0,"value":5})"), EstimateWant{2, 10}},
      {"zero amount", "DOSE", J(R"({"amount":0,"unit":"ml"})"), Value(), EstimateWant{0, 0}},
      {"negative amount", "DOSE", J(R"({"amount":-3,"unit":"L"})"), Value(), EstimateWant{0, 0}},
      {"zero amount of an unknown unit", "DOSE", J(R"({"amount":0,"unit":"l"})"), Value(), EstimateWant{0, 0}},
  });
}

TEST(EstimateDuration, DoseFailures) {
  // The rows also pin the order of the checks. A missing unit fails even with amount 0, and an
  // unknown or non-volume unit is reported ahead of a missing flow rate. Flow rates given as text
  // are not accepted, so "4" does not help beside 0 and -2.
  RunCases({
      {"no unit", "DOSE", J(R"({"amount":10})"), Calibrations(R"({"flow_rate":1})"),
       std::string("missing unit for DOSE estimation")},
      {"no unit with zero amount", "DOSE", J(R"({"amount":0})"), Value(),
       std::string("missing unit for DOSE estimation")},
      {"empty unit", "DOSE", J(R"({"amount":1,"unit":""})"), Value(), std::string("missing unit for DOSE estimation")},
      {"unit that is no text", "DOSE", J(R"({"amount":1,"unit":5})"), Value(),
       std::string("missing unit for DOSE estimation")},
      // The first dose-size key that holds a number decides, even a useless one.
      {"dose_size 0 beside doseSize", "DOSE", J(R"({"amount":4,"unit":"dose"})"),
       Calibrations(R"({"dose_size":0,"doseSize":2,"flow_rate":1})"), std::string("missing dose_size calibration")},
      {"no dose size", "DOSE", J(R"({"amount":4,"unit":"doses"})"), Calibrations(R"({"flow_rate":1})"),
       std::string("missing dose_size calibration")},
      {"doses without entry", "DOSE", J(R"({"amount":4,"unit":"doses"})"), Value(),
       std::string("missing dose_size calibration")},
      {"no entry", "DOSE", J(R"({"amount":10,"unit":"ml"})"), Value(), std::string("missing flow_rate calibration")},
      {"entry under another key", "DOSE", J(R"({"amount":10,"unit":"ml"})"), J(R"({"default:":{"flow_rate":1}})"),
       std::string("missing flow_rate calibration")},
      {"no usable flow rate", "DOSE", J(R"({"amount":10,"unit":"ml"})"),
       Calibrations(R"({"flow_rate":0,"flowRate":"4","value":-2})"), std::string("missing flow_rate calibration")},
      {"calibrations that do not parse", "DOSE", J(R"({"amount":10,"unit":"ml"})"), Value("{not json"),
       std::string("missing flow_rate calibration")},
      // Unit names are the catalog's, with letter case: a lower-case "l" is refused, not taken as ml.
      {"unit outside the catalog", "DOSE", J(R"({"amount":5,"unit":"l"})"), Calibrations(R"({"flow_rate":1})"),
       std::string("CRITICAL: cannot estimate DOSE: unknown volume unit 'l'")},
      {"unit of another category", "DOSE", J(R"({"amount":5,"unit":"kg"})"), Calibrations(R"({"flow_rate":1})"),
       std::string("CRITICAL: cannot estimate DOSE: unit 'kg' is not a volume unit (category weight)")},
      {"unit refused before the flow rate", "DOSE", J(R"({"amount":5,"unit":"cups"})"), Value(),
       std::string("CRITICAL: cannot estimate DOSE: unknown volume unit 'cups'")},
  });
}

TEST(EstimateDuration, CalibrationKeyOfTheDevice) {
  struct C {
    const char* config;
    const char* key;
  };
  // The newer names win when both are present, so "a" and "s" beat "b" and "t". A missing role
  // becomes "default", while a missing strategy leaves nothing after the colon.
  const C cases[] = {
      {R"({"activeRole":"dosing","conversionStrategy":"volumetric_flow"})", "dosing:volumetric_flow"},
      {R"({"role":"dosing","calibrationStrategy":"volumetric_flow"})", "dosing:volumetric_flow"},
      {R"({"activeRole":"a","role":"b","conversionStrategy":"s","calibrationStrategy":"t"})", "a:s"},
      {R"({"conversionStrategy":"volumetric_flow"})", "default:volumetric_flow"},
      {R"({})", "default:"},
  };
  for (const C& c : cases) EXPECT_EQ(DeviceCalibrationKey(J(c.config)), c.key) << c.config;

  // The legacy names reach the entry too, and calibrations stored as JSON text are read.
  auto got = EstimateDuration(Units(), "DOSE", J(R"({"amount":1,"unit":"L"})"),
                              J(R"({"role":"nutrient_a","calibrationStrategy":"volumetric_flow"})"),
                              Value(R"({"nutrient_a:volumetric_flow":{"flow_rate":8}})"));
  // 1 L is 1000 ml, and at 8 ml/s that takes 125 s.
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_DOUBLE_EQ(got->Seconds, 125);
  EXPECT_DOUBLE_EQ(got->Millilitres, 1000);
}

TEST(EstimateDuration, VolumeConversionAndErrors) {
  // Every volume unit of the catalog converts; the result is the catalog's factor.
  std::size_t volumeUnits = 0;
  for (const auto& [name, def] : Units().GetAllUnits()) {
    auto ml = VolumeInMillilitres(Units(), name, 2);
    if (def.Category != "volume") {
      // Units of other categories must be refused, not converted with a factor that does not mean
      // millilitres.
      EXPECT_FALSE(ml.ok()) << name;
      continue;
    }
    ++volumeUnits;
    ASSERT_TRUE(ml.ok()) << name << ": " << ml.error().Message();
    EXPECT_DOUBLE_EQ(*ml, 2 * def.Multiplier) << name;
  }
  // Without this count the loop would also pass on a catalog that has no volume units.
  EXPECT_GE(volumeUnits, 3u);

  EXPECT_EQ(EstimateDeviceNotFound("D9", Error("record not found")).Message(), "device D9 not found: record not found");
}

TEST(CommandNumber, ReadsFloatsAndLeadingNumbers) {
  struct C {
    const char* params;
    double want;
  };
  // Text is read up to the first character that no longer fits a number: leading space, a sign and
  // an exponent are accepted, so "1e2x" gives 100. The words "nan" and "inf" give 0, which keeps
  // non-finite values out of the estimate.
  const C cases[] = {
      {R"({"amount":2.5})", 2.5}, {R"({"amount":"12.5"})", 12.5}, {R"({"amount":" 3ml"})", 3},
      {R"({"amount":"+4"})", 4},  {R"({"amount":"-1"})", -1},     {R"({"amount":"1e2x"})", 100},
      {R"({"amount":"ml"})", 0},  {R"({"amount":"nan"})", 0},     {R"({"amount":"inf"})", 0},
      {R"({"amount":""})", 0},    {R"({"amount":null})", 0},      {R"({"amount":[1]})", 0},
      {R"({"other":1})", 0},
  };
  for (const C& c : cases) EXPECT_DOUBLE_EQ(CommandNumber(J(c.params), "amount"), c.want) << c.params;
  // Parameters that are not an object count as having no such entry and give 0.
  EXPECT_EQ(CommandNumber(Value("x"), "amount"), 0);
}

}  // namespace
}  // namespace vm::hardware
