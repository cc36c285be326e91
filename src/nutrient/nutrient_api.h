#pragma once
// The REST handlers of the nutrient module, under /api/fertilizer. They keep no state: each works on
// the database alone.
//
// Envelope: {"success": true, "data": ...} with 200 (201 for a creation), {"success": true,
// "message": ...} for a deletion; {"success": false, "error": ...} with 400 (a body that does not
// decode; the decoder's text), 404 (a fixed text per family) or 500 (the database's text, or a
// fixed text). A body that does not decode and a failed write change nothing.
#include "core/http_message.h"
#include "core/http_routes.h"
#include "core/time_service.h"

namespace vm::db {
class Database;
}

namespace vm::nutrient {

// What every handler works on.
struct NutrientContext {
  db::Database& db;
  NowFunction now;  // the server's clock: stamps, a movement's default date, the statistics window
};

// The 35 routes, registered on the group /fertilizer below `api` in this order: raw materials,
// recipes, auto-balance, water profiles, mixes, stock movements and statistics, diary objects and
// their logs. `now` empty: the operating system's clock.
void RegisterNutrientRoutes(const http::Routes::Group& api, db::Database& db, NowFunction now = {});

// Raw materials, recipes, water profiles and mixes: list, read, create, update, delete.
http::Response GetFertilizers(const NutrientContext& ctx, http::Request& req);
http::Response GetFertilizer(const NutrientContext& ctx, http::Request& req);
http::Response CreateFertilizer(const NutrientContext& ctx, http::Request& req);
http::Response UpdateFertilizer(const NutrientContext& ctx, http::Request& req);
http::Response DeleteFertilizer(const NutrientContext& ctx, http::Request& req);
http::Response GetRecipes(const NutrientContext& ctx, http::Request& req);
http::Response GetRecipe(const NutrientContext& ctx, http::Request& req);
http::Response CreateRecipe(const NutrientContext& ctx, http::Request& req);
http::Response UpdateRecipe(const NutrientContext& ctx, http::Request& req);
http::Response DeleteRecipe(const NutrientContext& ctx, http::Request& req);
http::Response GetWaterProfiles(const NutrientContext& ctx, http::Request& req);
http::Response GetWaterProfile(const NutrientContext& ctx, http::Request& req);
http::Response CreateWaterProfile(const NutrientContext& ctx, http::Request& req);
http::Response UpdateWaterProfile(const NutrientContext& ctx, http::Request& req);
http::Response DeleteWaterProfile(const NutrientContext& ctx, http::Request& req);
http::Response GetSolutionMixes(const NutrientContext& ctx, http::Request& req);
http::Response GetSolutionMix(const NutrientContext& ctx, http::Request& req);
http::Response CreateSolutionMix(const NutrientContext& ctx, http::Request& req);
http::Response UpdateSolutionMix(const NutrientContext& ctx, http::Request& req);
http::Response DeleteSolutionMix(const NutrientContext& ctx, http::Request& req);

// POST /auto-balance: {"recipeId", "waterProfileId", "fertilizerIds", "volumeLiter"} -> the amounts.
http::Response AutoBalanceHandler(const NutrientContext& ctx, http::Request& req);

// The stock ledger: POST /inventory/transactions, GET /inventory/transactions/:id (raw material),
// DELETE /inventory/transactions/:txId (movement), GET /inventory/stats/:id (raw material).
http::Response AddTransaction(const NutrientContext& ctx, http::Request& req);
http::Response GetTransactions(const NutrientContext& ctx, http::Request& req);
http::Response DeleteTransaction(const NutrientContext& ctx, http::Request& req);
http::Response GetInventoryStats(const NutrientContext& ctx, http::Request& req);

// The grow diary, under /diary/objects.
http::Response GetDiaryObjects(const NutrientContext& ctx, http::Request& req);
http::Response CreateDiaryObject(const NutrientContext& ctx, http::Request& req);
http::Response UpdateDiaryObject(const NutrientContext& ctx, http::Request& req);
http::Response ArchiveDiaryObject(const NutrientContext& ctx, http::Request& req);
http::Response DeleteDiaryObject(const NutrientContext& ctx, http::Request& req);
http::Response GetDiaryLogs(const NutrientContext& ctx, http::Request& req);
http::Response GetDiaryLog(const NutrientContext& ctx, http::Request& req);
http::Response CreateDiaryLog(const NutrientContext& ctx, http::Request& req);
http::Response UpdateDiaryLog(const NutrientContext& ctx, http::Request& req);
http::Response DeleteDiaryLog(const NutrientContext& ctx, http::Request& req);

}  // namespace vm::nutrient
