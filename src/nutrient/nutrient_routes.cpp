/*
 * Binds the nutrient HTTP endpoints under "/fertilizer" to plain handler functions. Registration
 * builds one shared context from the database and the clock, and a small adapter wraps each
 * handler so that a request reaches it together with that context. The handlers keep no state of
 * their own here, so what they share is this one const context.
 */
#include <memory>
#include <utility>

#include "nutrient/nutrient_api.h"

namespace vm::nutrient {

// The database must outlive the registered routes: the context refers to it rather than owning it.
// The clock passes through OrSystemNow before it is stored, so handlers call ctx.now() without
// checking it.
void RegisterNutrientRoutes(const http::Routes::Group& api, db::Database& db, NowFunction now) {
  const http::Routes::Group g = api.Sub("/fertilizer");
  auto ctx = std::make_shared<const NutrientContext>(NutrientContext{db, OrSystemNow(std::move(now))});
  // The adapter borrows ctx by reference because it is used only during registration, while the
  // lambda it returns copies the shared pointer. Those copies keep the context alive after this
  // function has returned; capturing by reference there would leave the routes with a dangling
  // pointer.
  auto on = [&ctx](http::Response (*handler)(const NutrientContext&, http::Request&)) {
    return [ctx, handler](http::Request& req) { return handler(*ctx, req); };
  };

  g.Get("/raw-materials", on(&GetFertilizers));
  g.Get("/raw-materials/:id", on(&GetFertilizer));
  g.Post("/raw-materials", on(&CreateFertilizer));
  g.Put("/raw-materials/:id", on(&UpdateFertilizer));
  g.Delete("/raw-materials/:id", on(&DeleteFertilizer));

  g.Get("/recipes", on(&GetRecipes));
  g.Get("/recipes/:id", on(&GetRecipe));
  g.Post("/recipes", on(&CreateRecipe));
  g.Put("/recipes/:id", on(&UpdateRecipe));
  g.Delete("/recipes/:id", on(&DeleteRecipe));

  g.Post("/auto-balance", on(&AutoBalanceHandler));

  g.Get("/water-profiles", on(&GetWaterProfiles));
  g.Get("/water-profiles/:id", on(&GetWaterProfile));
  g.Post("/water-profiles", on(&CreateWaterProfile));
  g.Put("/water-profiles/:id", on(&UpdateWaterProfile));
  g.Delete("/water-profiles/:id", on(&DeleteWaterProfile));

  g.Get("/mixes", on(&GetSolutionMixes));
  g.Get("/mixes/:id", on(&GetSolutionMix));
  g.Post("/mixes", on(&CreateSolutionMix));
  g.Put("/mixes/:id", on(&UpdateSolutionMix));
  g.Delete("/mixes/:id", on(&DeleteSolutionMix));

  // One prefix, two parameter names: the router keeps one tree per method, so GET names the raw
  // material and DELETE the movement.
  g.Post("/inventory/transactions", on(&AddTransaction));
  g.Get("/inventory/transactions/:id", on(&GetTransactions));
  g.Delete("/inventory/transactions/:txId", on(&DeleteTransaction));
  g.Get("/inventory/stats/:id", on(&GetInventoryStats));

  g.Get("/diary/objects", on(&GetDiaryObjects));
  g.Post("/diary/objects", on(&CreateDiaryObject));
  g.Put("/diary/objects/:id", on(&UpdateDiaryObject));
  g.Put("/diary/objects/:id/archive", on(&ArchiveDiaryObject));
  g.Delete("/diary/objects/:id", on(&DeleteDiaryObject));
  g.Get("/diary/objects/:id/logs", on(&GetDiaryLogs));
  g.Get("/diary/objects/:id/logs/:logId", on(&GetDiaryLog));
  g.Post("/diary/objects/:id/logs", on(&CreateDiaryLog));
  g.Put("/diary/objects/:id/logs/:logId", on(&UpdateDiaryLog));
  g.Delete("/diary/objects/:id/logs/:logId", on(&DeleteDiaryLog));
}

}  // namespace vm::nutrient
