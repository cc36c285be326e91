#pragma once
// What one index type's calculator is, the records it works on, and the registry that finds it.
//
// Each index type of the catalog ("vpd", "dewpoint", ...) has one calculator: it computes the
// value, status and message of a configured index from the inputs the indices service gathered,
// and it decides whether a scheduler trigger condition on that index fires. Calculators hold no
// state of their own; those that read sensor history share one TraceHistory.
//
//   Registry& registry = GetRegistry();
//   RegisterCalculators(registry, history);               // once, at start-up (calculators.h)
//   if (auto found = registry.Get("vpd"); found.found) found.calculator->Compute(ctx);
//
// Failures of a computation are reported inside its result (status "unknown" for missing inputs,
// "error" for a failed query or a result that is not a finite number); a calculator answers an
// error only for a fault of its own, which the service turns into "Calculation error: %v".
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/computed_index_store.h"
#include "db/template_trigger.h"
#include "indices/catalog.h"

namespace vm::indices {

// What a calculator knows of its type's catalog entry. `RiskZones` are the effective zones: the
// index's "riskZones" setting when it gives any, else the catalog's.
struct CatalogIndexInfo {
  std::string IndexType;
  std::string Name;
  std::string Unit;
  bool TriggerEligible = false;
  std::vector<std::string> SupportedStrategies;
  std::string DefaultStrategy;
  std::vector<CatalogRiskZone> RiskZones;
};

// One computation's inputs, built by the indices service.
struct ComputeContext {
  const db::ComputedIndex* IndexItem = nullptr;        // the configured index; may be absent
  const CatalogIndexInfo* CatalogInfo = nullptr;       // may be absent
  std::map<std::string, double> Readings = {};         // role -> last reading of its device, when it has one
  std::map<std::string, std::string> Timestamps = {};  // role -> time of that reading (RFC 3339)
  std::string DateStr = {};                            // "YYYY-MM-DD" for a past day; empty for the live value
  json::Value ConfigSettings = json::Value::object();  // the stored settings with the request's overrides on top
};

struct ComputeResult {
  std::optional<double> Value;  // absent when none could be computed
  std::string Unit;             // when it differs from the catalog unit; empty means the catalog's
  std::string Status;           // "success", "info", "warning", "error" or "unknown"
  std::string StatusMsg;
};

// A calculator's answer to a trigger condition: whether it fires and the number it compared (the
// live value, an average, a duration), which is never NaN or infinite. With an error the condition
// could not be judged and does not fire.
struct TriggerEvaluation {
  bool Fired = false;
  double Value = 0;
  std::optional<Error> Err;
};

class IndexCalculator {
 public:
  virtual ~IndexCalculator() = default;
  virtual Result<ComputeResult> Compute(const ComputeContext& ctx) const = 0;
  // `condition` as the scheduler prepared it: "sensorId" is "index:<id>", "value" and "valueMax"
  // are in the index's unit. `value` is the index's live value (just computed, not stale); `step`
  // is how often the trigger already fired in its window today.
  virtual TriggerEvaluation EvaluateTrigger(db::TriggerCondition condition, double value, int64_t step) const = 0;
  // The catalog's "indexType" of the calculator.
  virtual std::string Type() const = 0;
};

// Type name -> calculator, filled at start-up and read by many tasks at once.
class Registry {
 public:
  struct Lookup {
    std::shared_ptr<const IndexCalculator> calculator;  // null when not found
    bool found = false;
  };

  // Stores the calculator under the name its Type answers; one of the same name is replaced.
  void Register(std::shared_ptr<const IndexCalculator> calculator);
  Lookup Get(std::string_view type) const;
  // The registered type names in byte order.
  std::vector<std::string> ListTypes() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const IndexCalculator>, std::less<>> calculators_;
};

// The process-wide registry, created empty on the first call (exactly once, whichever task calls).
Registry& GetRegistry();

}  // namespace vm::indices
