/*
 * Creates the seven calculators and hands each to the registry as a shared pointer, with one trace
 * history given to all of them.
 */
#include "indices/calculators.h"

#include "indices/dewpoint.h"
#include "indices/dli.h"
#include "indices/dryback.h"
#include "indices/et0.h"
#include "indices/gdd.h"
#include "indices/ltd.h"
#include "indices/vpd.h"

namespace vm::indices {

// `history` is copied into each call; moved any earlier than the last line, it would reach the
// later constructors as null.
void RegisterCalculators(Registry& registry, std::shared_ptr<const TraceHistory> history) {
  registry.Register(std::make_shared<DewpointCalculator>(history));
  registry.Register(std::make_shared<DLICalculator>(history));
  registry.Register(std::make_shared<DrybackCalculator>(history));
  registry.Register(std::make_shared<ET0Calculator>(history));
  registry.Register(std::make_shared<GDDCalculator>(history));
  registry.Register(std::make_shared<LTDCalculator>(history));
  registry.Register(std::make_shared<VPDCalculator>(history));
}

}  // namespace vm::indices
