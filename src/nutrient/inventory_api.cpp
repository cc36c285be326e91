// The stock ledger's endpoints under /inventory: movements are added, listed and deleted; the
// figures follow from the remaining movements at the next computation.
#include <string>

#include "db/nutrient_store.h"
#include "db/record_helpers.h"
#include "nutrient/api_replies.h"
#include "nutrient/nutrient_api.h"
#include "nutrient/stock_ledger.h"

namespace vm::nutrient {

http::Response AddTransaction(const NutrientContext& ctx, http::Request& req) {
  db::FertilizerTransaction t;
  if (auto bad = DecodeBodyInto(req, t)) return *bad;
  if (t.FertilizerID.empty()) return http::FailReply(400, "Fertilizer ID is required");
  if (auto material = db::FindRow<db::Fertilizer>(ctx.db, t.FertilizerID); !material)
    return NotFoundOrFailed(material.error(), "Fertilizer not found");

  const db::Time now = ctx.now();
  t.ID = db::NewRecordId();  // always the server's, whatever the body sent
  if (db::IsZeroTime(t.Date)) t.Date = now;
  // The price per base unit of a purchase; a production keeps what was sent.
  if (t.Type == db::movement::kPurchase && t.NormalizedQty > 0) t.UnitPrice = t.TotalPrice / t.NormalizedQty;
  if (Status st = db::InsertRow(ctx.db, t, now); !st) return http::FailReply(500, st.error().Message());
  return DataAnswer(t.ToJson(), 201);
}

http::Response GetTransactions(const NutrientContext& ctx, http::Request& req) {
  auto rows = db::ListTransactionsNewestFirst(ctx.db, req.Param("id"));
  if (!rows) return http::FailReply(500, rows.error().Message());
  return DataAnswer(JsonList(*rows));
}

http::Response DeleteTransaction(const NutrientContext& ctx, http::Request& req) {
  if (Status st = db::DeleteTransaction(ctx.db, req.Param("txId")); !st)
    return http::FailReply(500, st.error().Message());
  return http::MessageReply("Transaction deleted and stock reverted");
}

http::Response GetInventoryStats(const NutrientContext& ctx, http::Request& req) {
  auto rows = db::ListTransactionsSince(ctx.db, req.Param("id"), StatsWindowStart(ctx.now()));
  if (!rows) return http::FailReply(500, rows.error().Message());
  return DataAnswer(JsonList(*rows));
}

}  // namespace vm::nutrient
