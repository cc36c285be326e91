/*
 * Turns a recipe, optional source water and a set of raw materials into dissolved amounts by
 * numeric minimisation. ProfileOf and TargetsOf put both sides into one nutrient order; SolveMix
 * then builds a matrix of contributions per unit of material and minimises the squared error
 * against the targets. The search runs on square roots of the amounts, so an amount cannot turn
 * negative, and its result is squared back before the rows are written.
 */
#include "nutrient/solver.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>

#include "db/nutrient_store.h"
#include "nutrient/nelder_mead.h"

namespace vm::nutrient {

namespace {

// Small enough that matching the targets dominates: 100 units at weight 1 add 0.01 to the
// objective, as much as missing one target by 0.1.
constexpr double kPenalty = 0.0001;
constexpr double kMinAmount = 0.001;

using Column = Eigen::Matrix<double, kNutrientCount, 1>;
using Matrix = Eigen::Matrix<double, kNutrientCount, Eigen::Dynamic>;

// f(y) = |A (y∘y) - t|^2 + kPenalty * w·(y∘y), with no allocation per evaluation.
struct MixObjective {
  // References only: the matrix, targets and weights are locals of SolveMix and must outlive the
  // search.
  const Matrix& a;
  const Column& targets;
  const Eigen::VectorXd& weights;

  double operator()(const Eigen::VectorXd& y) const {
    Column r = -targets;
    double penalty = 0;
    for (Eigen::Index j = 0; j < y.size(); ++j) {
      const double amount = y[j] * y[j];
      // noalias skips Eigen's temporary, which is valid because r is not part of the matrix.
      r.noalias() += a.col(j) * amount;
      penalty += weights[j] * amount;
    }
    return r.squaredNorm() + kPenalty * penalty;
  }
};

}  // namespace

json::Value OptimizeResult::ToJson() const {
  json::Value v = json::Value::object();
  v["fertilizerId"] = FertilizerID;
  v["amount"] = Amount;
  v["cost"] = Cost;
  return v;
}

FertilizerProfile ProfileOf(const db::Fertilizer& f, double pricePerKg) {
  FertilizerProfile p;
  p.ID = f.ID;
  p.Name = f.Name;
  p.IsLiquid = f.IsLiquid;
  p.Density = f.Density;
  p.Price = pricePerKg;
  // The micro elements in nutrient order (Fe, Mn, Zn, Cu, B, Mo), not in the record's.
  p.Content = {f.NNO3, f.NNH4, f.NTotal, f.P, f.K, f.Ca, f.Mg, f.S, f.Fe, f.Mn, f.Zn, f.Cu, f.B, f.Mo};
  return p;
}

Nutrients TargetsOf(const db::Recipe& r, const db::WaterProfile* water) {
  // A default-constructed profile stands in for missing water, so the subtractions below need no
  // null checks.
  const db::WaterProfile none;
  const db::WaterProfile& w = water != nullptr ? *water : none;
  // Water richer than the recipe gives a target of 0: Ca 150 in the recipe against 180 in the
  // water would otherwise ask for -30.
  auto atLeastZero = [](double v) { return std::max(v, 0.0); };
  // The water's P and K are not subtracted, and those two may stay negative.
  return {atLeastZero(r.NO3 - w.N),
          atLeastZero(r.NH4),
          atLeastZero(r.N - w.N),
          r.P,
          r.K,
          atLeastZero(r.Ca - w.Ca),
          atLeastZero(r.Mg - w.Mg),
          atLeastZero(r.S - w.S),
          r.Fe,
          r.Mn,
          r.Zn,
          r.Cu,
          r.B,
          r.Mo};
}

Result<std::vector<OptimizeResult>> SolveMix(const std::vector<FertilizerProfile>& profiles, const Nutrients& targets,
                                             double volumeLiter, SolveStats* stats) {
  if (profiles.empty()) return Error("no fertilizers provided");
  // Written as a negation so that NaN is refused along with zero and negative volumes.
  if (!(volumeLiter > 0)) return Error("invalid volume");

  const auto n = static_cast<Eigen::Index>(profiles.size());
  Matrix a(kNutrientCount, n);
  Eigen::VectorXd weights(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    const FertilizerProfile& p = profiles[static_cast<size_t>(j)];
    const double factor = p.IsLiquid && p.Density > 0 ? p.Density : 1.0;
    for (int i = 0; i < kNutrientCount; ++i) {
      // Concentration added by one gram, or one millilitre of a liquid: 15.5 percent in 100 litres
      // gives 15.5 * 10 / 100 = 1.55 mg/L, and a liquid of density 1.2 gives 1.86.
      const double contribution = p.Content[static_cast<size_t>(i)] * (factor * 10) / volumeLiter;
      // A NaN objective would stop the search at an arbitrary point and could not be answered.
      if (!std::isfinite(contribution)) return Error("invalid composition or volume for raw material " + p.ID);
      a(i, j) = contribution;
    }
    weights[j] = p.Price > 0 ? p.Price / 1000 : 1.0;
  }
  Column t;
  for (int i = 0; i < kNutrientCount; ++i) t[i] = targets[static_cast<size_t>(i)];

  // At y = 0 the derivative of every y² is zero, so a gradient method would not move from here;
  // Nelder-Mead compares values only.
  const NelderMeadResult best = MinimizeNelderMead(MixObjective{a, t, weights}, Eigen::VectorXd::Zero(n));
  if (stats != nullptr) *stats = SolveStats{best.iterations, best.evaluations};

  std::vector<OptimizeResult> out;
  for (Eigen::Index j = 0; j < n; ++j) {
    const double amount = best.x[j] * best.x[j];
    // Drops traces (y = 0.03 gives 0.0009) and, being negated, NaN too; the finiteness test below
    // is left to catch infinities.
    if (!(amount > kMinAmount)) continue;
    const double cost = amount * weights[j];
    const FertilizerProfile& p = profiles[static_cast<size_t>(j)];
    if (!std::isfinite(amount) || !std::isfinite(cost))
      return Error("invalid composition or volume for raw material " + p.ID);
    out.push_back(OptimizeResult{p.ID, amount, cost});
  }
  return out;
}

}  // namespace vm::nutrient
