/*
 * Derives a material's stock figures from sums the database has already added up, and finds where
 * the statistics window begins. Both recalculating functions pass their sums through FiguresOf, so
 * a single material and a whole list follow the same price rule.
 */
#include "nutrient/stock_ledger.h"

#include <chrono>
#include <ctime>

#include "db/nutrient_store.h"

namespace vm::nutrient {

InventoryFigures FiguresOf(const db::StockSums& sums) {
  InventoryFigures f;
  f.currentStock = sums.stock;
  f.totalSpent = sums.spent;
  f.totalPurchased = sums.purchased;
  // Spending 50 on 25000 base units gives 50 / 25000 * 1000 = 2. The test also avoids dividing by
  // zero when nothing was purchased.
  f.pricePerKg = sums.purchased > 0 ? sums.spent / sums.purchased * 1000 : 0;
  return f;
}

Result<InventoryFigures> RecalculateFertilizerInventory(db::Database& db, const std::string& fertilizerId) {
  auto sums = db::ReadStockSums(db, fertilizerId);
  if (!sums) return sums.error();
  return FiguresOf(*sums);
}

Result<std::unordered_map<std::string, InventoryFigures>> RecalculateAllInventories(
    db::Database& db, const std::vector<std::string>* ids) {
  auto all = db::ReadAllStockSums(db, ids);
  if (!all) return all.error();
  std::unordered_map<std::string, InventoryFigures> out;
  out.reserve(all->size());
  for (const auto& [id, sums] : *all) out.emplace(id, FiguresOf(sums));
  return out;
}

db::Time StatsWindowStart(db::Time now) {
  using namespace std::chrono;
  // time_t and tm carry whole seconds only, so the fraction is cut off here and added back at the
  // end.
  const auto whole = floor<seconds>(now);
  const std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(whole));
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return now - days(30);
  // May go to zero or below; mktime normalises it. 10 March becomes day -20, which is 8 February
  // in a common year.
  local.tm_mday -= 30;
  local.tm_isdst = -1;  // whichever offset the earlier day has
  const std::time_t earlier = std::mktime(&local);
  if (earlier == static_cast<std::time_t>(-1)) return now - days(30);
  return system_clock::from_time_t(earlier) + (now - whole);
}

void ApplyFigures(const InventoryFigures& figures, db::Fertilizer& f) {
  f.CurrentStock = figures.currentStock;
  f.TotalSpent = figures.totalSpent;
  f.TotalPurchased = figures.totalPurchased;
  f.PricePerKg = figures.pricePerKg;
}

}  // namespace vm::nutrient
