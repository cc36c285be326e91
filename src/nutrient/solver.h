#pragma once
// The auto-balance: how much of each chosen raw material to dissolve so that 14 nutrient
// concentrations come as close as possible to a recipe's targets, net of what the source water
// brings, with a small price-weighted penalty on the amounts.
//
//   std::vector<FertilizerProfile> profiles = {ProfileOf(cn, cnPricePerKg), ...};
//   auto rows = SolveMix(profiles, TargetsOf(recipe, water), 100);   // grams (ml for a liquid)
//
// Nutrient order, for the targets and each profile's contents: NO3, NH4, N, P, K, Ca, Mg, S, Fe, Mn,
// Zn, Cu, B, Mo.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::db {
struct Fertilizer;
struct Recipe;
struct WaterProfile;
}  // namespace vm::db

namespace vm::nutrient {

inline constexpr int kNutrientCount = 14;
using Nutrients = std::array<double, kNutrientCount>;

// One raw material as the solver sees it.
struct FertilizerProfile {
  std::string ID;
  std::string Name;
  bool IsLiquid = false;
  double Density = 0;
  double Price = 0;     // per kilogram, from the stock movements; 0 when unknown
  Nutrients Content{};  // percent by mass, in nutrient order
};

// One row of the answer.
struct OptimizeResult {
  std::string FertilizerID;
  double Amount = 0;  // grams, or millilitres of a liquid with a positive density
  double Cost = 0;

  json::Value ToJson() const;  // "fertilizerId", "amount", "cost"
};

// What a solve did, for the benchmarks.
struct SolveStats {
  int64_t iterations = 0;
  int64_t evaluations = 0;
};

// The profile of a stored raw material with its price per kilogram.
FertilizerProfile ProfileOf(const db::Fertilizer& f, double pricePerKg);
// The targets in mg/L: the recipe's, with the water's N subtracted from NO3 and N and its Ca, Mg and
// S from theirs, each of those six (and NH4) raised to 0 when below; P, K and the micro elements as
// the recipe gives them. `water` may be null.
Nutrients TargetsOf(const db::Recipe& recipe, const db::WaterProfile* water);

// Minimises sum_i (sum_j A_ij x_j - target_i)^2 + 0.0001 sum_j w_j x_j over the amounts x_j = y_j^2 by
// the Nelder-Mead method from y = 0, where A_ij = content_i(j) * factor_j * 10 / volume (factor_j the
// density of a liquid with a positive density, else 1) and w_j = price_j / 1000 when the price is
// positive, else 1. Answers the materials, in input order, whose amount is above 0.001, each with
// cost = amount * w_j. Errors: "no fertilizers provided", "invalid volume" (volume not above 0), and
// "invalid composition or volume for raw material <id>" when a contribution is not a finite number.
Result<std::vector<OptimizeResult>> SolveMix(const std::vector<FertilizerProfile>& profiles, const Nutrients& targets,
                                             double volumeLiter, SolveStats* stats = nullptr);

}  // namespace vm::nutrient
