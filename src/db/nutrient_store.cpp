/*
 * Stores the nutrient records, and two diary records, through one set of templates that build
 * their SQL from each record's field table. An insert or save first lets the record fill in its
 * own values and then binds all stored fields; a read selects the same columns in the same order
 * and decodes them by position. The mix's item list is the exception in form, kept as JSON text in
 * a single column. The last part reads the fertilizer transactions as a ledger: stock is not kept
 * as a number but summed from the movements since the latest adjustment.
 */
#include "db/nutrient_store.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "core/json_decode.h"
#include "db/database.h"
#include "db/diary_store.h"
#include "db/field_table.h"
#include "db/record_helpers.h"

namespace vm::db {

namespace nutrient_rows {

// The column names are empty because an item has no row of its own: this table serves only to
// encode and decode the elements of the JSON list.
const FieldTable<MixItem>& MixItemTable() {
  // Named after the member it decodes into, so a bad element reads "field SolutionMix.items.amount".
  static const FieldTable<MixItem> t("SolutionMix.items", "",
                                     {
                                         {"fertilizerId", "", &MixItem::FertilizerID},
                                         {"leadElement", "", &MixItem::LeadElement},
                                         {"leadPpm", "", &MixItem::LeadPPM},
                                         {"amount", "", &MixItem::Amount},
                                         {"tank", "", &MixItem::Tank},
                                     });
  return t;
}

json::Value ItemsJson(const SolutionMix& m) { return RecordListJson(m.Items, MixItemTable()); }

// Serves both a request body and the stored column, so the two accept the same shape. `record`
// names the owner in the error text.
Status ItemsFromJson(SolutionMix& m, const json::Value& v, std::string_view record) {
  return DecodeRecordList(v, record, "items", "[]MixItem", "MixItem", MixItemTable(), m.Items);
}

// Returns a text even when the items are unset: their JSON form is then null, and the column gets
// the four letters "null", not an SQL NULL.
std::optional<std::string> ItemsColumn(const SolutionMix& m) { return json::Dump(ItemsJson(m)); }

// The column is a JSON column: text (or bytes) holding the list or null. NULL (a row restored
// without the field) reads as null, like a mix saved without items.
Status ItemsFromColumn(SolutionMix& m, const SQLite::Column& c) {
  // The prefix ends without a space. A number in the column follows it directly, as in "Failed to
  // unmarshal JSONB value:5", while the parse and decode errors below add a space.
  constexpr std::string_view kFailed = "Failed to unmarshal JSONB value:";
  switch (c.getType()) {
    case SQLITE_NULL:
      // Clears the list explicitly, so items already present in `m` do not survive the read.
      m.Items.reset();
      return Status::Ok();
    case SQLITE_INTEGER:
      return Error(std::string(kFailed) + std::to_string(c.getInt64()));
    case SQLITE_FLOAT:
      return Error(std::string(kFailed) + json::FormatNumber(c.getDouble()));
    default:
      break;
  }
  std::string error;
  // getString returns the bytes of a text and of a blob alike, so both storage forms take this
  // path. Broken JSON gives an empty optional and the reason in `error`.
  const std::optional<json::Value> v = json::TryParse(c.getString(), &error);
  if (!v) return Error(std::string(kFailed) + " " + error);
  // Valid JSON can still have the wrong shape, for example an object where a list belongs; that
  // error gets the same prefix.
  if (Status st = ItemsFromJson(m, *v, "SolutionMix"); !st)
    return Error(std::string(kFailed) + " " + st.error().Message());
  return Status::Ok();
}

}  // namespace nutrient_rows

// clang-format off
const FieldTable<Fertilizer>& Fertilizer::Table() {
  // pricePerKg, currentStock, totalSpent and totalPurchased have no column: they appear in the
  // JSON form but are neither selected nor written, so setting them and saving the record stores
  // nothing.
  static const FieldTable<Fertilizer> t("Fertilizer", "fertilizers", {
      {"id", "id", &Fertilizer::ID},
      {"name", "name", &Fertilizer::Name},
      {"description", "description", &Fertilizer::Description},
      {"brand", "brand", &Fertilizer::Brand},
      {"eligibleForMix", "eligible_for_mix", &Fertilizer::EligibleForMix},
      {"defaultLeadElement", "default_lead_element", &Fertilizer::DefaultLeadElement},
      {"defaultTank", "default_tank", &Fertilizer::DefaultTank},
      {"pricePerKg", "", &Fertilizer::PricePerKg},
      {"isLiquid", "is_liquid", &Fertilizer::IsLiquid},
      {"physicalForm", "physical_form", &Fertilizer::PhysicalForm},
      {"compositionUnit", "composition_unit", &Fertilizer::CompositionUnit},
      {"manualConcentration", "manual_concentration", &Fertilizer::ManualConcentration},
      {"category", "category", &Fertilizer::Category},
      {"metadata", "metadata", &Fertilizer::Metadata},
      {"density", "density", &Fertilizer::Density},
      {"groupTag", "group_tag", &Fertilizer::GroupTag},
      {"n_no3", "n_no3", &Fertilizer::NNO3},
      {"n_nh4", "n_nh4", &Fertilizer::NNH4},
      {"n_total", "n_total", &Fertilizer::NTotal},
      {"p", "p", &Fertilizer::P},
      {"k", "k", &Fertilizer::K},
      {"ca", "ca", &Fertilizer::Ca},
      {"mg", "mg", &Fertilizer::Mg},
      {"s", "s", &Fertilizer::S},
      {"b", "b", &Fertilizer::B},
      {"cu", "cu", &Fertilizer::Cu},
      {"fe", "fe", &Fertilizer::Fe},
      {"mn", "mn", &Fertilizer::Mn},
      {"mo", "mo", &Fertilizer::Mo},
      {"zn", "zn", &Fertilizer::Zn},
      {"created_at", "created_at", &Fertilizer::CreatedAt},
      {"updated_at", "updated_at", &Fertilizer::UpdatedAt},
      {"unitMapping", "unit_mapping", &Fertilizer::UnitMapping},
      {"currentStock", "", &Fertilizer::CurrentStock},
      {"stockUnit", "stock_unit", &Fertilizer::StockUnit},
      {"totalSpent", "", &Fertilizer::TotalSpent},
      {"totalPurchased", "", &Fertilizer::TotalPurchased},
  });
  return t;
}

const FieldTable<Recipe>& Recipe::Table() {
  // The entries' order sets the order of the SQL column list, the placeholders and the reads
  // together. Since the statements name their columns, the order inside the database table does
  // not matter.
  static const FieldTable<Recipe> t("Recipe", "recipes", {
      {"id", "id", &Recipe::ID}, {"name", "name", &Recipe::Name},
      {"description", "description", &Recipe::Description}, {"crop", "crop", &Recipe::Crop},
      {"icon", "icon", &Recipe::Icon}, {"stage", "stage", &Recipe::Stage},
      {"n", "n", &Recipe::N}, {"no3", "no3", &Recipe::NO3}, {"nh4", "nh4", &Recipe::NH4}, {"p", "p", &Recipe::P},
      {"k", "k", &Recipe::K}, {"ca", "ca", &Recipe::Ca}, {"mg", "mg", &Recipe::Mg}, {"s", "s", &Recipe::S},
      {"b", "b", &Recipe::B}, {"cu", "cu", &Recipe::Cu}, {"fe", "fe", &Recipe::Fe}, {"mn", "mn", &Recipe::Mn},
      {"mo", "mo", &Recipe::Mo}, {"zn", "zn", &Recipe::Zn},
      {"targetEc", "target_ec", &Recipe::TargetEC}, {"targetPh", "target_ph", &Recipe::TargetPH},
      {"created_at", "created_at", &Recipe::CreatedAt}, {"updated_at", "updated_at", &Recipe::UpdatedAt},
  });
  return t;
}

const FieldTable<WaterProfile>& WaterProfile::Table() {
  // Each JSON name here equals its column name, so the two strings of an entry must be changed
  // with care: the first alters the JSON form, the second the SQL.
  static const FieldTable<WaterProfile> t("WaterProfile", "water_profiles", {
      {"id", "id", &WaterProfile::ID}, {"name", "name", &WaterProfile::Name},
      {"n", "n", &WaterProfile::N}, {"p", "p", &WaterProfile::P}, {"k", "k", &WaterProfile::K},
      {"ca", "ca", &WaterProfile::Ca}, {"mg", "mg", &WaterProfile::Mg}, {"s", "s", &WaterProfile::S},
      {"fe", "fe", &WaterProfile::Fe}, {"mn", "mn", &WaterProfile::Mn}, {"zn", "zn", &WaterProfile::Zn},
      {"cu", "cu", &WaterProfile::Cu}, {"b", "b", &WaterProfile::B}, {"mo", "mo", &WaterProfile::Mo},
      {"na", "na", &WaterProfile::Na}, {"cl", "cl", &WaterProfile::Cl}, {"ec", "ec", &WaterProfile::EC},
      {"ph", "ph", &WaterProfile::PH},
      {"created_at", "created_at", &WaterProfile::CreatedAt}, {"updated_at", "updated_at", &WaterProfile::UpdatedAt},
  });
  return t;
}

const FieldTable<SolutionMix>& SolutionMix::Table() {
  using namespace nutrient_rows;
  // The items entry takes four functions: two for the JSON form and two for the column. An absent
  // waterProfileId is left out of the JSON, while an absent recipeId has no such rule.
  static const FieldTable<SolutionMix> t("SolutionMix", "solution_mixes", {
      {"id", "id", &SolutionMix::ID},
      {"name", "name", &SolutionMix::Name},
      {"recipeId", "recipe_id", &SolutionMix::RecipeID},
      {"waterProfileId", "water_profile_id", &SolutionMix::WaterProfileID, Omit::kNull},
      {"waterVolumeLiter", "water_volume_liter", &SolutionMix::WaterVolumeLiter},
      {"waterVolumeUnit", "water_volume_unit", &SolutionMix::WaterVolumeUnit},
      {"concentration", "concentration", &SolutionMix::Concentration},
      {"items", "items", CustomField<SolutionMix>{&ItemsJson, &ItemsFromJson, &ItemsColumn, &ItemsFromColumn}},
      {"stockWaterA", "stock_water_a", &SolutionMix::StockWaterA},
      {"stockWaterB", "stock_water_b", &SolutionMix::StockWaterB},
      {"totalCost", "total_cost", &SolutionMix::TotalCost},
      {"estimatedEc", "estimated_ec", &SolutionMix::EstimatedEC},
      {"crop", "crop", &SolutionMix::Crop},
      {"created_at", "created_at", &SolutionMix::CreatedAt},
      {"updated_at", "updated_at", &SolutionMix::UpdatedAt},
  });
  return t;
}

const FieldTable<FertilizerTransaction>& FertilizerTransaction::Table() {
  using T = FertilizerTransaction;
  // Zero prices and a missing batchId are left out of the JSON but still have their columns. The
  // stock sums add normalized_qty, not quantity, so both must be filled for a movement to count.
  static const FieldTable<T> t("FertilizerTransaction", "fertilizer_transactions", {
      {"id", "id", &T::ID},
      {"fertilizerId", "fertilizer_id", &T::FertilizerID},
      {"type", "type", &T::Type},
      {"quantity", "quantity", &T::Quantity},
      {"unit", "unit", &T::Unit},
      {"normalizedQty", "normalized_qty", &T::NormalizedQty},
      {"totalPrice", "total_price", &T::TotalPrice, Omit::kZero},
      {"unitPrice", "unit_price", &T::UnitPrice, Omit::kZero},
      {"note", "note", &T::Note},
      {"batchId", "batch_id", &T::BatchID, Omit::kNull},
      {"date", "date", &T::Date},
      {"created_at", "created_at", &T::CreatedAt},
  });
  return t;
}
// clang-format on

namespace nutrient_rows {

// Times left unset take the insert's moment, as for every record of the module.
void StampInsert(Time& createdAt, Time& updatedAt, Time now) {
  if (IsZeroTime(createdAt)) createdAt = now;
  if (IsZeroTime(updatedAt)) updatedAt = now;
}

}  // namespace nutrient_rows

json::Value Fertilizer::ToJson() const { return Table().ToJson(*this); }
Status Fertilizer::Decode(const json::Value& body) { return Table().Decode(body, *this); }
// Changes the record itself, so the caller sees the values that go into the row. An empty Category
// becomes "nutrient" and empty Metadata the text of an empty JSON object. InsertRow calls this;
// SaveRow does not, so a category emptied later is not refilled here.
void Fertilizer::BeforeInsert(Time now) {
  if (!EligibleForMix) EligibleForMix = true;
  if (Category.empty()) Category = "nutrient";
  if (Metadata.empty()) Metadata = "{}";
  nutrient_rows::StampInsert(CreatedAt, UpdatedAt, now);
}

json::Value Recipe::ToJson() const { return Table().ToJson(*this); }
Status Recipe::Decode(const json::Value& body) { return Table().Decode(body, *this); }
void Recipe::BeforeInsert(Time now) { nutrient_rows::StampInsert(CreatedAt, UpdatedAt, now); }

json::Value WaterProfile::ToJson() const { return Table().ToJson(*this); }
Status WaterProfile::Decode(const json::Value& body) { return Table().Decode(body, *this); }
void WaterProfile::BeforeInsert(Time now) { nutrient_rows::StampInsert(CreatedAt, UpdatedAt, now); }

json::Value SolutionMix::ToJson() const { return Table().ToJson(*this); }
Status SolutionMix::Decode(const json::Value& body) { return Table().Decode(body, *this); }
void SolutionMix::BeforeInsert(Time now) { nutrient_rows::StampInsert(CreatedAt, UpdatedAt, now); }

json::Value FertilizerTransaction::ToJson() const { return Table().ToJson(*this); }
Status FertilizerTransaction::Decode(const json::Value& body) { return Table().Decode(body, *this); }
// A transaction has no updated time, so StampInsert does not fit. Date is left as the caller gave
// it, and it is Date that the ledger sorts by first.
void FertilizerTransaction::BeforeInsert(Time now) {
  if (IsZeroTime(CreatedAt)) CreatedAt = now;
}

// --- the shared statements ---

namespace nutrient_rows {

// One row that cannot be decoded fails the whole list, and the rows read before it are dropped.
template <class R>
Result<std::vector<R>> ReadRows(SQLite::Statement& q) {
  std::vector<R> out;
  while (q.executeStep()) {
    // A fresh record for each row keeps a field of one row from carrying over into the next.
    R r;
    if (Status st = R::Table().Read(q, r); !st) return st.error();
    out.push_back(std::move(r));
  }
  return out;
}

// Names the columns in field table order, which is the order Read expects; "SELECT *" would tie
// the reads to the order in the database.
template <class R>
std::string SelectFrom() {
  return "SELECT " + R::Table().Columns() + " FROM " + std::string(R::Table().Table());
}

}  // namespace nutrient_rows

template <class R>
Result<std::vector<R>> ListRows(Database& db) {
  return db.Try([](SQLite::Database& c) -> Result<std::vector<R>> {
    // Without an ORDER BY, SQLite promises no order. A new row normally gets the highest rowid, so
    // this lists the oldest insert first; it needs a table that has a rowid.
    SQLite::Statement q(c, nutrient_rows::SelectFrom<R>() + " ORDER BY rowid");
    return nutrient_rows::ReadRows<R>(q);
  });
}

template <class R>
Result<R> FindRow(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<R> {
    SQLite::Statement q(c, nutrient_rows::SelectFrom<R>() + " WHERE id = ? LIMIT 1");
    q.bind(1, id);
    // A missing row gives "record not found", while a row that exists but cannot be decoded gives
    // the decoder's error, so the two can be told apart.
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    R r;
    if (Status st = R::Table().Read(q, r); !st) return st.error();
    return r;
  });
}

template <class R>
Status InsertRow(Database& db, R& r, Time now) {
  // Must run before Bind, which copies the fields into the statement. It works on the caller's
  // record, so the filled values remain there even when the insert fails.
  r.BeforeInsert(now);
  return db.Try([&](SQLite::Database& c) {
    const auto& t = R::Table();
    SQLite::Statement q(
        c, "INSERT INTO " + std::string(t.Table()) + " (" + t.Columns() + ") VALUES (" + t.Placeholders() + ")");
    t.Bind(q, r);
    q.exec();
  });
}

// Writes every stored column, not just changed ones, so `r` must be a complete record: a field
// left at its default overwrites the stored value.
template <class R>
Status SaveRow(Database& db, R& r, Time now) {
  r.BeforeSave(now);
  return db.Try([&](SQLite::Database& c) -> Status {
    const auto& t = R::Table();
    // The row form "SET (id, name) = (?, ?)" lets the column and placeholder lists of the insert
    // be used unchanged.
    SQLite::Statement q(
        c, "UPDATE " + std::string(t.Table()) + " SET (" + t.Columns() + ") = (" + t.Placeholders() + ") WHERE id = ?");
    t.Bind(q, r);
    // The id in the WHERE comes after the placeholders of the columns. A FertilizerTransaction has
    // 12 stored columns, so its id is bound once as column 1 and again as parameter 13.
    q.bind(t.StoredCount() + 1, r.ID);
    // SQLite counts matched rows even if their values stay the same, so 0 means that no row has
    // this id, not that nothing differed.
    if (q.exec() == 0) return Error(std::string(kRecordNotFound));
    return Status::Ok();
  });
}

// The number of deleted rows is not checked, so an unknown id is no error. Rows in other tables
// that refer to the id are left alone here.
template <class R>
Status DeleteRow(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM " + std::string(R::Table().Table()) + " WHERE id = ?");
    q.bind(1, id);
    q.exec();
  });
}

// The template bodies live in this source file, so other sources can link only to the versions
// instantiated here. A new record type needs its own line below, along with Table(), ID,
// BeforeInsert and BeforeSave.
#define VM_NUTRIENT_ROWS(R)                                     \
  template Result<std::vector<R>> ListRows<R>(Database&);       \
  template Result<R> FindRow<R>(Database&, const std::string&); \
  template Status InsertRow<R>(Database&, R&, Time);            \
  template Status SaveRow<R>(Database&, R&, Time);              \
  template Status DeleteRow<R>(Database&, const std::string&);
VM_NUTRIENT_ROWS(Fertilizer)
VM_NUTRIENT_ROWS(Recipe)
VM_NUTRIENT_ROWS(WaterProfile)
VM_NUTRIENT_ROWS(SolutionMix)
VM_NUTRIENT_ROWS(FertilizerTransaction)
VM_NUTRIENT_ROWS(DiaryObject)
VM_NUTRIENT_ROWS(DiaryLog)
#undef VM_NUTRIENT_ROWS

// --- the stock ledger's reads ---

namespace nutrient_rows {

// The latest adjustment of each raw material (greatest date, then created_at), and per material the
// three sums. A movement counts toward the stock when there is no adjustment, or when it is not an
// adjustment and is later than the latest one. Times are stored as UTC text, so text order is time
// order. `match` is empty (every material) or what follows "fertilizer_id" in the condition that
// picks the materials, with parameter 1.
std::string StockSumsSql(const std::string& match) {
  // With match " = ?1" the filters become " AND fertilizer_id = ?1" and " WHERE t.fertilizer_id =
  // ?1". Numbered parameters let both places share one bound value; a plain "?" would need two
  // binds.
  const std::string adjFilter = match.empty() ? "" : " AND fertilizer_id" + match;
  const std::string filter = match.empty() ? "" : " WHERE t.fertilizer_id" + match;
  // Purchase 5 on day 1, adjustment to 10 on day 2, consumption 3 on day 3: the stock is 10 - 3 =
  // 7, while the purchased sum stays 5, since it ignores adjustments. Row number 1 is the latest
  // adjustment, and the join repeats it on every movement, so MAX just picks that one value. TOTAL
  // gives 0.0 where SUM would give NULL, and a CASE that matches nothing adds nothing. A movement
  // with the adjustment's exact date and created_at does not count.
  return "WITH latest AS (SELECT fertilizer_id, date, created_at, normalized_qty, ROW_NUMBER() OVER "
         "(PARTITION BY fertilizer_id ORDER BY date DESC, created_at DESC, rowid DESC) AS rn "
         "FROM fertilizer_transactions WHERE type = 'ADJUSTMENT'" +
         adjFilter +
         ") "
         "SELECT t.fertilizer_id, "
         "TOTAL(CASE WHEN t.type IN ('PURCHASE', 'PRODUCTION') THEN t.total_price END), "
         "TOTAL(CASE WHEN t.type IN ('PURCHASE', 'PRODUCTION') THEN t.normalized_qty END), "
         "IFNULL(MAX(a.normalized_qty), 0) + TOTAL(CASE WHEN a.fertilizer_id IS NULL OR (t.type <> 'ADJUSTMENT' "
         "AND (t.date > a.date OR (t.date = a.date AND t.created_at > a.created_at))) THEN CASE t.type "
         "WHEN 'PURCHASE' THEN t.normalized_qty WHEN 'PRODUCTION' THEN t.normalized_qty "
         "WHEN 'CONSUMPTION' THEN -t.normalized_qty END END) "
         "FROM fertilizer_transactions t LEFT JOIN latest a ON a.fertilizer_id = t.fertilizer_id AND a.rn = 1" +
         filter + " GROUP BY t.fertilizer_id";
}

// The ids travel as one JSON text for json_each, so their number does not run into SQLite's limit
// on bound values. An empty list becomes "[]", which matches no row.
json::Value IdList(const std::vector<std::string>& ids) {
  json::Value list = json::Value::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

StockSums ReadSums(const SQLite::Statement& q) {
  // Column 0 is the fertilizer id. The price sum, the quantity sum and the stock follow in the
  // order of the SELECT, which must match the member order of StockSums.
  return StockSums{q.getColumn(1).getDouble(), q.getColumn(2).getDouble(), q.getColumn(3).getDouble()};
}

}  // namespace nutrient_rows

Result<StockSums> ReadStockSums(Database& db, const std::string& fertilizerId) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, nutrient_rows::StockSumsSql(" = ?1"));
    q.bind(1, fertilizerId);
    // GROUP BY yields no row for a fertilizer without transactions; the default StockSums stands
    // in for it, so this is not an error.
    return q.executeStep() ? nutrient_rows::ReadSums(q) : StockSums{};
  });
}

Result<std::vector<std::pair<std::string, StockSums>>> ReadAllStockSums(Database& db,
                                                                        const std::vector<std::string>* ids) {
  return db.Try([&](SQLite::Database& c) {
    // A null pointer asks for all fertilizers, an empty list for none. A fertilizer without
    // transactions has no entry in the result, so callers must treat a missing id as having no
    // movements.
    SQLite::Statement q(c, nutrient_rows::StockSumsSql(ids != nullptr ? " IN (SELECT value FROM json_each(?1))" : ""));
    if (ids != nullptr) q.bind(1, json::Dump(nutrient_rows::IdList(*ids)));
    std::vector<std::pair<std::string, StockSums>> out;
    while (q.executeStep()) out.emplace_back(ReadText(q.getColumn(0)), nutrient_rows::ReadSums(q));
    return out;
  });
}

Result<std::vector<FertilizerTransaction>> ListTransactionsNewestFirst(Database& db, const std::string& fertilizerId) {
  return db.Try([&](SQLite::Database& c) -> Result<std::vector<FertilizerTransaction>> {
    // created_at and then rowid break ties between movements of the same date; the adjustment
    // ranking in StockSumsSql uses the same three keys.
    SQLite::Statement q(c, nutrient_rows::SelectFrom<FertilizerTransaction>() +
                               " WHERE fertilizer_id = ? ORDER BY date DESC, created_at DESC, rowid DESC");
    q.bind(1, fertilizerId);
    return nutrient_rows::ReadRows<FertilizerTransaction>(q);
  });
}

Result<std::vector<FertilizerTransaction>> ListTransactionsSince(Database& db, const std::string& fertilizerId,
                                                                 Time since) {
  return db.Try([&](SQLite::Database& c) -> Result<std::vector<FertilizerTransaction>> {
    // Oldest first, the reverse of ListTransactionsNewestFirst, so the rows can be replayed in the
    // order they happened. A movement dated exactly `since` is included.
    SQLite::Statement q(c, nutrient_rows::SelectFrom<FertilizerTransaction>() +
                               " WHERE fertilizer_id = ? AND date >= ? ORDER BY date, created_at, rowid");
    q.bind(1, fertilizerId);
    // The date column is compared as text, so the bound time must have the same UTC text form as
    // the stored ones for >= to mean "not earlier".
    q.bind(2, StoredUtcTime(since));
    return nutrient_rows::ReadRows<FertilizerTransaction>(q);
  });
}

Status DeleteTransaction(Database& db, const std::string& id) {
  return db.Transaction([&](SQLite::Database& c) -> Status {
    // Unlike DeleteRow, this reports an unknown id. The look-up and the delete share a
    // transaction, so the row found is the row removed.
    SQLite::Statement find(c, "SELECT 1 FROM fertilizer_transactions WHERE id = ? LIMIT 1");
    find.bind(1, id);
    if (!find.executeStep()) return Error(std::string(kRecordNotFound));
    SQLite::Statement del(c, "DELETE FROM fertilizer_transactions WHERE id = ?");
    del.bind(1, id);
    del.exec();
    return Status::Ok();
  });
}

Result<std::vector<Fertilizer>> ListFertilizersByIds(Database& db, const std::vector<std::string>& ids) {
  return db.Try([&](SQLite::Database& c) -> Result<std::vector<Fertilizer>> {
    // Unknown ids are skipped and a repeated id gives one row, since IN only tests membership. The
    // rows come in rowid order, not in the order of `ids`, so callers must match them by ID.
    SQLite::Statement q(
        c, nutrient_rows::SelectFrom<Fertilizer>() + " WHERE id IN (SELECT value FROM json_each(?)) ORDER BY rowid");
    q.bind(1, json::Dump(nutrient_rows::IdList(ids)));
    return nutrient_rows::ReadRows<Fertilizer>(q);
  });
}

}  // namespace vm::db
