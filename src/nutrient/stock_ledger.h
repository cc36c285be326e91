#pragma once
// A raw material's stock figures, computed from its stock movements whenever they are needed: no
// stock level, price or total is stored anywhere.
//
//   auto f = RecalculateFertilizerInventory(db, id);   // four zeros for an id without movements
//   if (f) ApplyFigures(*f, material);
//
// Purchases and productions add to the stock, to the money spent and to the quantity purchased;
// consumptions subtract from the stock; the latest adjustment (by date, then by insertion) sets the
// stock, which only later movements change further. Totals and price cover the whole history.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/time_text.h"

namespace vm::db {
class Database;
struct Fertilizer;
struct StockSums;
}  // namespace vm::db

namespace vm::nutrient {

struct InventoryFigures {
  double currentStock = 0;    // base unit; may be negative
  double totalSpent = 0;      // money
  double totalPurchased = 0;  // base unit
  double pricePerKg = 0;      // money per 1000 base units; 0 without purchases
};

InventoryFigures FiguresOf(const db::StockSums& sums);
// The figures of one raw material; does not check that it exists.
Result<InventoryFigures> RecalculateFertilizerInventory(db::Database& db, const std::string& fertilizerId);
// The figures of every raw material with movements (of those in `ids` when given), by id, in one
// read; a material missing from the answer has four zeros.
Result<std::unordered_map<std::string, InventoryFigures>> RecalculateAllInventories(
    db::Database& db, const std::vector<std::string>* ids = nullptr);
// The start of the statistics window: the same wall-clock time 30 calendar days before `now` in the
// operating system's local zone (a change of the clock between them makes it 30 days give or take
// that hour).
db::Time StatsWindowStart(db::Time now);
// Fills the four computed fields of `f`.
void ApplyFigures(const InventoryFigures& figures, db::Fertilizer& f);

}  // namespace vm::nutrient
