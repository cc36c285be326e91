// The auto-balance: SolveMix for 1, 4, 10 and 20 raw materials beside the bare work of the same
// run, as many evaluations of the objective (one 14 x n product and its sums each) in a plain loop.
// Nothing caps the search, so its iterations and evaluations are reported as counters: what the
// request waits for.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "nutrient/solver.h"

namespace vm::bench {
namespace {

using nutrient::FertilizerProfile;
using nutrient::kNutrientCount;
using nutrient::Nutrients;

const Nutrients kNutrientBenchTargets = {150, 10, 160, 50, 250, 180, 50, 65, 2, 0.5, 0.3, 0.05, 0.5, 0.05};
constexpr double kNutrientBenchVolume = 100;

// A reproducible set of `n` materials with sparse contents, half of them priced.
std::vector<FertilizerProfile> NutrientBenchMaterials(int n) {
  unsigned seed = 11;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 16) % 1000) / 1000.0;
  };
  std::vector<FertilizerProfile> out;
  for (int j = 0; j < n; ++j) {
    FertilizerProfile p;
    p.ID = "m" + std::to_string(j);
    for (int i = 0; i < kNutrientCount; ++i)
      if (next() < 0.3) p.Content[static_cast<size_t>(i)] = next() * (i < 8 ? 30 : 2);
    p.Price = next() < 0.5 ? next() * 5000 : 0;
    out.push_back(p);
  }
  return out;
}

void BM_SolveMix(benchmark::State& state) {
  const auto profiles = NutrientBenchMaterials(static_cast<int>(state.range(0)));
  nutrient::SolveStats stats;
  for (auto _ : state) {
    auto rows = nutrient::SolveMix(profiles, kNutrientBenchTargets, kNutrientBenchVolume, &stats);
    if (!rows) state.SkipWithError(rows.error().Message().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.counters["iterations"] = static_cast<double>(stats.iterations);
  state.counters["evaluations"] = static_cast<double>(stats.evaluations);
}
BENCHMARK(BM_SolveMix)->Arg(1)->Arg(4)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond);

// The same number of evaluations of the same objective, each at a slightly different point, with
// the matrix built the same way, and nothing else.
void BM_SolveMixBareEvaluations(benchmark::State& state) {
  const auto profiles = NutrientBenchMaterials(static_cast<int>(state.range(0)));
  nutrient::SolveStats stats;
  (void)nutrient::SolveMix(profiles, kNutrientBenchTargets, kNutrientBenchVolume, &stats);
  const size_t n = profiles.size();
  std::vector<std::array<double, kNutrientCount>> a(n);
  std::vector<double> w(n), y(n, 1.0);
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i < kNutrientCount; ++i) a[j][i] = profiles[j].Content[i] * 10 / kNutrientBenchVolume;
    w[j] = profiles[j].Price > 0 ? profiles[j].Price / 1000 : 1;
  }
  for (auto _ : state) {
    double sum = 0;
    for (int64_t e = 0; e < stats.evaluations; ++e) {
      y[static_cast<size_t>(e) % n] += 1e-9;
      std::array<double, kNutrientCount> r{};
      for (size_t i = 0; i < kNutrientCount; ++i) r[i] = -kNutrientBenchTargets[i];
      double penalty = 0;
      for (size_t j = 0; j < n; ++j) {
        const double x = y[j] * y[j];
        for (size_t i = 0; i < kNutrientCount; ++i) r[i] += a[j][i] * x;
        penalty += w[j] * x;
      }
      double f = 0.0001 * penalty;
      for (double v : r) f += v * v;
      sum += f;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["evaluations"] = static_cast<double>(stats.evaluations);
}
BENCHMARK(BM_SolveMixBareEvaluations)->Arg(1)->Arg(4)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vm::bench
