#pragma once
// The records of the nutrient module and their tables: raw materials ("fertilizers"), recipes,
// water profiles, saved solution mixes and the stock movements of raw materials; the grow diary's
// two records are in db/diary_store.h. No record refers to another by a constraint: references are
// plain id texts.
//
// Each record's JSON form is the one the REST API answers and a backup file carries: its fields in
// field order, times in RFC 3339. Decoding a body onto a record follows the update rule: a member
// present replaces the field, a missing one keeps it, a null clears only a field that may be null
// (held as an optional here) and leaves any other unchanged, a list is replaced whole.
//
//   auto recipes = ListRows<Recipe>(db);                 // every row, in storage (rowid) order
//   auto r = FindRow<Recipe>(db, id);                    // Error "record not found" when missing
//   Status st = r->Decode(body);                         // the decoder's text on a bad member
//   st = SaveRow(db, *r, now);                           // every column; updated_at = now
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

namespace vm::db {

class Database;
template <class R>
class FieldTable;

// One raw material, dry or liquid; contents in percent by mass.
struct Fertilizer {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Brand;
  std::optional<bool> EligibleForMix;  // an insert without it stores true
  std::optional<std::string> DefaultLeadElement;
  std::string DefaultTank;
  double PricePerKg = 0;  // not stored: computed from the stock movements
  bool IsLiquid = false;
  std::string PhysicalForm;
  std::string CompositionUnit;
  double ManualConcentration = 0;
  std::string Category;  // an insert with it empty stores "nutrient"
  std::string Metadata;  // an insert with it empty stores "{}"
  double Density = 0;    // grams per millilitre, for a liquid
  std::string GroupTag;
  double NNO3 = 0, NNH4 = 0, NTotal = 0, P = 0, K = 0, Ca = 0, Mg = 0, S = 0;
  double B = 0, Cu = 0, Fe = 0, Mn = 0, Mo = 0, Zn = 0;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;
  std::string UnitMapping;
  double CurrentStock = 0;  // not stored
  std::string StockUnit;
  double TotalSpent = 0;      // not stored
  double TotalPurchased = 0;  // not stored

  static const FieldTable<Fertilizer>& Table();
  json::Value ToJson() const;
  Status Decode(const json::Value& body);
  // The column defaults, for the fields an insert leaves empty, and the insert's stamps.
  void BeforeInsert(Time now);
  void BeforeSave(Time now) { UpdatedAt = now; }
};

// Target concentrations in mg/L.
struct Recipe {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Crop;
  std::string Icon;
  std::string Stage;
  double N = 0, NO3 = 0, NH4 = 0, P = 0, K = 0, Ca = 0, Mg = 0, S = 0;
  double B = 0, Cu = 0, Fe = 0, Mn = 0, Mo = 0, Zn = 0;
  double TargetEC = 0;
  double TargetPH = 0;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  static const FieldTable<Recipe>& Table();
  json::Value ToJson() const;
  Status Decode(const json::Value& body);
  void BeforeInsert(Time now);
  void BeforeSave(Time now) { UpdatedAt = now; }
};

// An analysis of the source water in mg/L.
struct WaterProfile {
  std::string ID;
  std::string Name;
  double N = 0, P = 0, K = 0, Ca = 0, Mg = 0, S = 0, Fe = 0, Mn = 0, Zn = 0, Cu = 0, B = 0, Mo = 0;
  double Na = 0, Cl = 0, EC = 0, PH = 0;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  static const FieldTable<WaterProfile>& Table();
  json::Value ToJson() const;
  Status Decode(const json::Value& body);
  void BeforeInsert(Time now);
  void BeforeSave(Time now) { UpdatedAt = now; }
};

// One dosed material of a mix.
struct MixItem {
  std::string FertilizerID;
  std::string LeadElement;
  double LeadPPM = 0;
  double Amount = 0;
  std::string Tank;
};

// A mix as the client computed it; the server stores it and computes nothing.
struct SolutionMix {
  std::string ID;
  std::string Name;
  std::string RecipeID;
  std::optional<std::string> WaterProfileID;  // left out of the JSON form when null
  double WaterVolumeLiter = 0;
  std::string WaterVolumeUnit;
  double Concentration = 0;
  // One JSON column; a mix saved without items holds JSON null ("items": null), an empty list
  // stays an empty list.
  std::optional<std::vector<MixItem>> Items;
  double StockWaterA = 0;
  double StockWaterB = 0;
  double TotalCost = 0;
  double EstimatedEC = 0;
  std::string Crop;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  static const FieldTable<SolutionMix>& Table();
  json::Value ToJson() const;
  Status Decode(const json::Value& body);
  void BeforeInsert(Time now);
  void BeforeSave(Time now) { UpdatedAt = now; }
};

// The movement types the stock ledger counts; any other text is stored and counts for nothing.
namespace movement {
inline constexpr std::string_view kPurchase = "PURCHASE";
inline constexpr std::string_view kProduction = "PRODUCTION";
inline constexpr std::string_view kConsumption = "CONSUMPTION";
inline constexpr std::string_view kAdjustment = "ADJUSTMENT";
}  // namespace movement

// One stock movement of one raw material; quantities in the material's base unit.
struct FertilizerTransaction {
  std::string ID;
  std::string FertilizerID;
  std::string Type;
  double Quantity = 0;
  std::string Unit;
  double NormalizedQty = 0;
  double TotalPrice = 0;  // left out of the JSON form when 0
  double UnitPrice = 0;   // left out of the JSON form when 0
  std::string Note;
  std::optional<std::string> BatchID;  // left out of the JSON form when null
  Time Date = kZeroTime;
  Time CreatedAt = kZeroTime;  // breaks ties between movements of one date

  static const FieldTable<FertilizerTransaction>& Table();
  json::Value ToJson() const;
  Status Decode(const json::Value& body);
  void BeforeInsert(Time now);
  void BeforeSave(Time) {}
};

// The statements every record of the module shares, for the records above and the diary's
// (db/diary_store.h). Rows are keyed by their text column id.
//
// Every row of the table, in storage order.
template <class R>
Result<std::vector<R>> ListRows(Database& db);
// The row with this id; Error "record not found" (kRecordNotFound) when there is none.
template <class R>
Result<R> FindRow(Database& db, const std::string& id);
// Applies the record's insert defaults and stamps (times left unset become `now`) to `r` and
// inserts it; fails on a duplicate id with the database's text.
template <class R>
Status InsertRow(Database& db, R& r, Time now);
// Writes every stored field of `r` to the row with its id, the update time set to `now`;
// Error "record not found" when the row is gone.
template <class R>
Status SaveRow(Database& db, R& r, Time now);
// Removes the row with this id; an id that matches nothing is no error.
template <class R>
Status DeleteRow(Database& db, const std::string& id);

// The sums a raw material's stock figures are computed from, over all its movements.
struct StockSums {
  double spent = 0;      // totalPrice of purchases and productions
  double purchased = 0;  // normalizedQty of purchases and productions
  // The stock: the latest adjustment's normalizedQty (by date, then created_at) plus the signed
  // sum of the purchases, productions and consumptions later than it; without an adjustment the
  // signed sum of all of them.
  double stock = 0;
};
// The sums of one raw material, read in one statement; all zero without movements.
Result<StockSums> ReadStockSums(Database& db, const std::string& fertilizerId);
// The sums of every raw material that has movements (of those in `ids` when given), by its id, in one
// statement.
Result<std::vector<std::pair<std::string, StockSums>>> ReadAllStockSums(Database& db,
                                                                        const std::vector<std::string>* ids = nullptr);

// The movements of a raw material, newest date first.
Result<std::vector<FertilizerTransaction>> ListTransactionsNewestFirst(Database& db, const std::string& fertilizerId);
// The movements of a raw material dated at or after `since`, oldest first.
Result<std::vector<FertilizerTransaction>> ListTransactionsSince(Database& db, const std::string& fertilizerId,
                                                                 Time since);
// Loads and deletes the movement in one transaction; Error "record not found" when there is none.
Status DeleteTransaction(Database& db, const std::string& id);

// The raw materials whose id is one of `ids`, in storage order, each once.
Result<std::vector<Fertilizer>> ListFertilizersByIds(Database& db, const std::vector<std::string>& ids);

}  // namespace vm::db
