// The auto-balance solver against an independent minimiser: NLopt's bound-constrained method on the
// same convex objective over the amounts x >= 0 gives the optimum the Nelder-Mead search must reach.
#include <gtest/gtest.h>
#include <nlopt.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "db/nutrient_store.h"
#include "nutrient/nelder_mead.h"
#include "nutrient/solver.h"

namespace vm::nutrient {
namespace {

// Content order: NO3, NH4, N, P, K, Ca, Mg, S, Fe, Mn, Zn, Cu, B, Mo.
FertilizerProfile Material(std::string id, Nutrients content, double price = 0, bool liquid = false,
                           double density = 0) {
  // Contents are given by position and a short list leaves the rest at 0, so {0, 0, 0, 0, 0, 20}
  // is a material with calcium 20 and nothing else. The defaults make it a solid without a price.
  FertilizerProfile p;
  p.ID = std::move(id);
  p.Content = content;
  p.Price = price;
  p.IsLiquid = liquid;
  p.Density = density;
  return p;
}

// N is the total of both forms, 14.4 + 1.1 = 15.5. NO3, NH4 and N each have a target of their own,
// so a nitrogen salt is weighed against several targets at once.
const FertilizerProfile kCalciumNitrate = Material("cn", {14.4, 1.1, 15.5, 0, 0, 19});
const FertilizerProfile kPotassiumNitrate = Material("kn", {13, 0, 13, 0, 38});
const FertilizerProfile kMonoPotassium = Material("mkp", {0, 0, 0, 22.7, 28.7});
const FertilizerProfile kMagnesiumSulphate = Material("ms", {0, 0, 0, 0, 0, 0, 9.9, 13});

// N agrees with its two forms, 150 + 10 = 160. The eight targets are more than the four salts can
// meet exactly, so the expected mixes are least-squares compromises and not exact fits.
db::Recipe TomatoRecipe() {
  db::Recipe r;
  r.N = 160;
  r.NO3 = 150;
  r.NH4 = 10;
  r.P = 50;
  r.K = 250;
  r.Ca = 180;
  r.Mg = 50;
  r.S = 65;
  return r;
}

// The same problem in the amounts, written out again here: f(x) = |A x - t|^2 + 1e-4 w.x.
struct Reference {
  // columns[j][i] is what one unit of material j adds to element i in the chosen volume. Columns,
  // weights and the vector x share the order of the profiles.
  std::vector<Nutrients> columns;
  std::vector<double> weights;
  Nutrients targets;
};

// NLopt calls this with the Reference behind `data`. It computes the residuals once and uses them
// for both the value and the gradient, so a change to the objective has to be made in both places.
double ReferenceObjective(unsigned n, const double* x, double* grad, void* data) {
  const auto& r = *static_cast<const Reference*>(data);
  double residual[kNutrientCount];
  for (int i = 0; i < kNutrientCount; ++i) {
    // Starts at minus the target, so after the columns are added the residual is supply minus
    // target: positive means too much of the element.
    residual[i] = -r.targets[static_cast<size_t>(i)];
    for (unsigned j = 0; j < n; ++j) residual[i] += r.columns[j][static_cast<size_t>(i)] * x[j];
  }
  double f = 0;
  for (double v : residual) f += v * v;
  // The penalty is linear and tiny. It barely moves a well-determined amount, but it settles mixes
  // that fit equally well in favour of the lower weighted total, and pulls a useless material to
  // 0.
  for (unsigned j = 0; j < n; ++j) f += 1e-4 * r.weights[j] * x[j];
  // NLopt passes a null gradient when it wants the value alone.
  if (grad != nullptr) {
    for (unsigned j = 0; j < n; ++j) {
      grad[j] = 1e-4 * r.weights[j];
      // The derivative of the squared residuals by x[j] is twice the dot product of column j and
      // the residuals; the penalty adds its constant slope, set just above.
      for (int i = 0; i < kNutrientCount; ++i) grad[j] += 2 * r.columns[j][static_cast<size_t>(i)] * residual[i];
    }
  }
  return f;
}

// The optimal amount of each profile, by id.
std::map<std::string, double> ReferenceOptimum(const std::vector<FertilizerProfile>& profiles, const Nutrients& targets,
                                               double volume) {
  Reference r;
  r.targets = targets;
  for (const auto& p : profiles) {
    Nutrients col{};
    // Density counts for liquids only, and a liquid without one is treated as having density 1.
    const double factor = p.IsLiquid && p.Density > 0 ? p.Density : 1;
    // With calcium 19 in 100 L, one unit of a solid adds 19 * 10 / 100 = 1.9 to the calcium value.
    for (size_t i = 0; i < col.size(); ++i) col[i] = p.Content[i] * factor * 10 / volume;
    r.columns.push_back(col);
    // A price of 2000 gives weight 2. A material without a price gets weight 1, not 0, so it is
    // still penalised.
    r.weights.push_back(p.Price > 0 ? p.Price / 1000 : 1);
  }
  const auto n = static_cast<unsigned>(profiles.size());
  // SLSQP works from gradients, unlike the Nelder-Mead search under test, so the two are unlikely
  // to share a mistake.
  nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, n);
  std::vector<double> lower(n, 0.0), x(n, 1.0);
  nlopt_set_lower_bounds(opt, lower.data());
  nlopt_set_min_objective(opt, &ReferenceObjective, &r);
  // The tolerances are far tighter than the 0.01 allowed in the comparison, so the reference adds
  // next to nothing to the difference.
  nlopt_set_xtol_abs1(opt, 1e-12);
  nlopt_set_ftol_abs(opt, 1e-16);
  nlopt_set_maxeval(opt, 100000);
  double f = 0;
  const nlopt_result res = nlopt_optimize(opt, x.data(), &f);
  nlopt_destroy(opt);
  // NLopt reports failures as negative codes.
  EXPECT_GT(res, 0) << "the reference minimiser failed: " << res;
  std::map<std::string, double> out;
  for (unsigned j = 0; j < n; ++j) out[profiles[j].ID] = x[j];
  return out;
}

// Keyed by id because the solver leaves out materials with a negligible amount, so row positions
// need not match the profiles.
std::map<std::string, double> Amounts(const std::vector<OptimizeResult>& rows) {
  std::map<std::string, double> out;
  for (const auto& r : rows) out[r.FertilizerID] = r.Amount;
  return out;
}

// A reproducible set of `n` materials with sparse contents, half of them priced.
std::vector<FertilizerProfile> RandomMaterials(int n, unsigned seed) {
  // The seed is the function's own copy and wraps as unsigned arithmetic. Each draw lies between 0
  // and 0.999 in steps of 0.001.
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 16) % 1000) / 1000.0;
  };
  std::vector<FertilizerProfile> out;
  for (int j = 0; j < n; ++j) {
    // One draw decides whether an element is present, a second how much: below 30 for the first
    // eight, below 2 for the micro elements.
    Nutrients c{};
    for (int i = 0; i < kNutrientCount; ++i)
      if (next() < 0.3) c[static_cast<size_t>(i)] = next() * (i < 8 ? 30 : 2);
    const double price = next() < 0.5 ? next() * 5000 : 0;
    out.push_back(Material("m" + std::to_string(j), c, price, next() < 0.2, next() * 1.5));
  }
  return out;
}

struct SolveCase {
  const char* name;
  std::vector<FertilizerProfile> profiles;
  Nutrients targets;
  double volume;
};

TEST(SolveMix, ReachesTheOptimumOfAnIndependentMinimiser) {
  const Nutrients tomato = TargetsOf(TomatoRecipe(), nullptr);
  const Nutrients full = {150, 10, 160, 50, 250, 180, 50, 65, 2, 0.5, 0.3, 0.05, 0.5, 0.05};
  FertilizerProfile pricedKn = kPotassiumNitrate;
  pricedKn.Price = 2000;
  const std::vector<SolveCase> cases = {
      {"four salts", {kCalciumNitrate, kPotassiumNitrate, kMonoPotassium, kMagnesiumSulphate}, tomato, 100},
      {"four salts, priced", {kCalciumNitrate, pricedKn, kMonoPotassium, kMagnesiumSulphate}, tomato, 100},
      {"four salts in 1000 L", {kCalciumNitrate, kPotassiumNitrate, kMonoPotassium, kMagnesiumSulphate}, tomato, 1000},
      {"one salt", {kCalciumNitrate}, tomato, 100},
      {"a liquid", {Material("liq", {0, 0, 0, 0, 0, 10}, 0, true, 1.2), kPotassiumNitrate}, tomato, 50},
      {"ten random", RandomMaterials(10, 7), full, 100},
      {"twenty random", RandomMaterials(20, 11), full, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = SolveMix(c.profiles, c.targets, c.volume);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    const auto got = Amounts(*rows);
    // Walks the reference and not the solver's rows, so a material the solver dropped is still
    // compared, as amount 0.
    for (const auto& [id, want] : ReferenceOptimum(c.profiles, c.targets, c.volume)) {
      const auto it = got.find(id);
      const double amount = it == got.end() ? 0 : it->second;
      EXPECT_NEAR(amount, want, 0.01) << id;
    }
  }
}

// The water lowers the targets to NO3 130, N 140, Ca 140, Mg 40 and S 60. Without water, 80.064 of
// calcium nitrate gives about 152 calcium against a target of 180, because more of it would push
// nitrogen further over its own target.
TEST(SolveMix, WorkedExampleWithAndWithoutWater) {
  const std::vector<FertilizerProfile> salts = {kCalciumNitrate, kPotassiumNitrate, kMonoPotassium, kMagnesiumSulphate};
  db::WaterProfile water;
  water.N = 20;
  water.Ca = 40;
  water.Mg = 10;
  water.S = 5;
  water.P = 30;  // neither subtracted from P nor from K
  water.K = 30;
  struct Want {
    const db::WaterProfile* water;
    std::vector<double> amounts;
  };
  for (const Want& w :
       {Want{nullptr, {80.064, 40.835, 28.802, 50.185}}, Want{&water, {62.400, 42.699, 27.284, 44.043}}}) {
    auto rows = SolveMix(salts, TargetsOf(TomatoRecipe(), w.water), 100);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    ASSERT_EQ(rows->size(), 4u);
    for (size_t j = 0; j < 4; ++j) {
      EXPECT_EQ((*rows)[j].FertilizerID, salts[j].ID);  // input order
      EXPECT_NEAR((*rows)[j].Amount, w.amounts[j], 0.01) << salts[j].ID;
      EXPECT_DOUBLE_EQ((*rows)[j].Cost, (*rows)[j].Amount);  // no price: weight 1
    }
  }
}

// Weight 2 doubles the cost, but the penalty is too small to shift the amount visibly: 81.67 / 2
// is 40.835, the unpriced amount.
TEST(SolveMix, PriceWeightsThePenaltyAndTheCost) {
  FertilizerProfile kn = kPotassiumNitrate;
  kn.Price = 2000;
  auto rows =
      SolveMix({kCalciumNitrate, kn, kMonoPotassium, kMagnesiumSulphate}, TargetsOf(TomatoRecipe(), nullptr), 100);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_DOUBLE_EQ((*rows)[1].Cost, 2 * (*rows)[1].Amount);
  EXPECT_NEAR((*rows)[1].Cost, 81.67, 0.02);
}

// Calcium 20 in 100 L gives 2 per unit, so 200 needs 100 units. The empty material changes no
// residual and only adds penalty, so its best amount is 0.
TEST(SolveMix, OneMaterialAndOneWithNothingInIt) {
  db::Recipe calcium;
  calcium.Ca = 200;
  auto rows = SolveMix({Material("ca", {0, 0, 0, 0, 0, 20}), Material("empty", {})}, TargetsOf(calcium, nullptr), 100);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);  // the empty one stays near 0 and is left out
  EXPECT_EQ((*rows)[0].FertilizerID, "ca");
  EXPECT_NEAR((*rows)[0].Amount, 100.0, 0.001);
}

// At density 1.2 a unit supplies 24 instead of 20, so about 83.33 units do the work of 100.
TEST(SolveMix, ALiquidCountsByItsDensity) {
  db::Recipe calcium;
  calcium.Ca = 200;
  const Nutrients t = TargetsOf(calcium, nullptr);
  auto dry = SolveMix({Material("x", {0, 0, 0, 0, 0, 20})}, t, 100);
  auto dense = SolveMix({Material("x", {0, 0, 0, 0, 0, 20}, 0, true, 1.2)}, t, 100);
  auto noDensity = SolveMix({Material("x", {0, 0, 0, 0, 0, 20}, 0, true, 0)}, t, 100);
  ASSERT_TRUE(dry.ok() && dense.ok() && noDensity.ok());
  EXPECT_NEAR((*dense)[0].Amount * 1.2, (*dry)[0].Amount, 0.001);
  EXPECT_NEAR((*noDensity)[0].Amount, (*dry)[0].Amount, 0.001);
}

// The last two cases have a positive volume but overflow a double: the largest double times 10,
// and 15.5 * 10 / 1e-310. The message names the material concerned.
TEST(SolveMix, RefusesWhatItCannotSolve) {
  const Nutrients t = TargetsOf(TomatoRecipe(), nullptr);
  struct Bad {
    std::vector<FertilizerProfile> profiles;
    double volume;
    const char* error;
  };
  const double huge = std::numeric_limits<double>::max();
  for (const Bad& b :
       {Bad{{}, 100, "no fertilizers provided"}, Bad{{}, 0, "no fertilizers provided"},  // the list is tested first
        Bad{{kCalciumNitrate}, 0, "invalid volume"}, Bad{{kCalciumNitrate}, -5, "invalid volume"},
        Bad{{kCalciumNitrate, Material("big", {huge})}, 100, "invalid composition or volume for raw material big"},
        Bad{{kCalciumNitrate}, 1e-310, "invalid composition or volume for raw material cn"}}) {
    auto r = SolveMix(b.profiles, t, b.volume);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), b.error);
  }
}

// Only NO3, N, Ca, Mg and S lose the water's share. Of the values here, NH4 of -3 and calcium of
// 30 - 40 come out as 0, while the negative P and Fe pass through unchanged.
TEST(TargetsOf, SubtractsTheWaterWhereItCounts) {
  db::Recipe r;
  r.NO3 = 150;
  r.N = 180;
  r.NH4 = -3;
  r.P = -4;
  r.K = 200;
  r.Ca = 30;
  r.Mg = 50;
  r.S = 65;
  r.Fe = -1;
  r.Mn = 0.5;
  r.Zn = 0.3;
  r.Cu = 0.05;
  r.B = 0.4;
  r.Mo = 0.06;
  db::WaterProfile w;
  w.N = 20;
  w.P = 10;
  w.K = 10;
  w.Ca = 40;
  w.Mg = 10;
  w.S = 5;
  w.Fe = 1;
  const Nutrients got = TargetsOf(r, &w);
  const Nutrients want = {130, 0, 160, -4, 200, 0, 40, 60, -1, 0.5, 0.3, 0.05, 0.4, 0.06};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << i;

  w.N = 170;  // above the recipe's nitrate
  EXPECT_DOUBLE_EQ(TargetsOf(r, &w)[0], 0);
  const Nutrients plain = TargetsOf(r, nullptr);
  EXPECT_DOUBLE_EQ(plain[0], 150);
  EXPECT_DOUBLE_EQ(plain[5], 30);
}

// Every element set has a different value, so two swapped fields would show. The profile's order,
// Fe, Mn, Zn, Cu, B, Mo, differs from the order of the assignments.
TEST(ProfileOf, MapsTheMicroElementsByName) {
  db::Fertilizer f;
  f.ID = "micro";
  f.B = 1;
  f.Cu = 2;
  f.Fe = 3;
  f.Mn = 4;
  f.Mo = 5;
  f.Zn = 6;
  f.NNO3 = 7;
  f.NNH4 = 8;
  f.NTotal = 9;
  const FertilizerProfile p = ProfileOf(f, 12.5);
  const Nutrients want = {7, 8, 9, 0, 0, 0, 0, 0, 3, 4, 6, 2, 1, 5};
  EXPECT_EQ(p.Content, want);
  EXPECT_DOUBLE_EQ(p.Price, 12.5);
}

TEST(NelderMead, StopsWhenTheBestValueStallsEvenOnNaN) {
  // A plain quadratic: the minimum is reached and the search ends by its stall rule.
  auto r = MinimizeNelderMead([](const Eigen::VectorXd& x) { return (x.array() - 1).square().sum(); },
                              Eigen::VectorXd::Zero(3));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.x[i], 1, 1e-4);
  // The stall rule needs 100 iterations without progress, and reaching the minimum takes some
  // before that.
  EXPECT_GT(r.iterations, 100);
  // In three dimensions the starting simplex has four points to evaluate, and each iteration costs
  // at least one more.
  EXPECT_GE(r.evaluations, r.iterations + 4);

  // An objective that is NaN everywhere gives no decrease: 100 iterations and done.
  auto nan = MinimizeNelderMead([](const Eigen::VectorXd&) { return std::numeric_limits<double>::quiet_NaN(); },
                                Eigen::VectorXd::Zero(2));
  // Comparisons with NaN are false, so no point ever counts as better and the stall count runs
  // from the start.
  EXPECT_EQ(nan.iterations, 100);
}

}  // namespace
}  // namespace vm::nutrient
