// The four plain record families (raw materials, recipes, water profiles, mixes), which behave
// alike apart from their texts and the computed stock figures of raw materials, and the
// auto-balance over them.
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json_decode.h"
#include "db/nutrient_store.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "nutrient/api_replies.h"
#include "nutrient/nutrient_api.h"
#include "nutrient/solver.h"
#include "nutrient/stock_ledger.h"

namespace vm::nutrient {

namespace {

// The texts in which the families differ. A read and an update have separate not-found texts
// because the wording is not the same in every family.
struct FamilyTexts {
  const char* readNotFound;
  const char* updateNotFound;
  const char* deleted;
  const char* deleteFailed;  // the line on standard error: this text, the id, ": ", the error
};

// The primary template holds four null pointers, so a record type used with the family templates
// below needs its own specialization; without one the code still compiles, and null would be
// passed on as the text.
template <class R>
constexpr FamilyTexts kFamily = {};
template <>
constexpr FamilyTexts kFamily<db::Fertilizer> = {"Fertilizer not found", "Fertilizer not found", "Fertilizer deleted",
                                                 "[Fertilizer] Cannot delete item "};
template <>
constexpr FamilyTexts kFamily<db::Recipe> = {"Recipe not found", "Recipe not found", "Recipe deleted",
                                             "[Fertilizer] Cannot delete recipe "};
// The one family whose two not-found texts differ: "Profile" is capitalised for a read and not for
// an update.
template <>
constexpr FamilyTexts kFamily<db::WaterProfile> = {"Water Profile not found", "Water profile not found",
                                                   "Water profile deleted",
                                                   "[Fertilizer] Cannot delete water profile "};
template <>
constexpr FamilyTexts kFamily<db::SolutionMix> = {"Solution Mix not found", "Solution Mix not found", "Mix deleted",
                                                  "[Fertilizer] Cannot delete solution mix "};

// Tested with if constexpr, so the calls that take a db::Fertilizer are not instantiated for the
// other record types, for which they would not compile.
template <class R>
constexpr bool kIsFertilizer = std::is_same_v<R, db::Fertilizer>;

// The figures of one raw material; a failed computation leaves them at 0.
void FillFigures(const NutrientContext& ctx, db::Fertilizer& f) {
  // Fresh figures are written even after a failed read, so values already in the record, such as
  // those decoded from a request body, never survive this call.
  auto figures = RecalculateFertilizerInventory(ctx.db, f.ID);
  ApplyFigures(figures ? *figures : InventoryFigures{}, f);
}

// Answers the whole family as one list, with neither filter nor paging. Failing to read the rows
// is an error, whereas failing to compute stock figures only shows up as zeros.
template <class R>
http::Response ListFamily(const NutrientContext& ctx) {
  auto rows = db::ListRows<R>(ctx.db);
  if (!rows) return http::FailReply(500, rows.error().Message());
  if constexpr (kIsFertilizer<R>) {
    // Reading the sums for all materials at once avoids a query per row. The result is checked
    // inside the loop, so that each row gets its figures overwritten whether or not this read
    // succeeded.
    auto figures = RecalculateAllInventories(ctx.db);
    for (db::Fertilizer& f : *rows) {
      // Starts at four zeros for each row and stays so for a material without movements, which has
      // no entry in the map.
      InventoryFigures found;
      if (figures) {
        if (auto it = figures->find(f.ID); it != figures->end()) found = it->second;
      }
      ApplyFigures(found, f);
    }
  }
  return DataAnswer(JsonList(*rows));
}

// Looks the row up by the id in the path. A lookup error goes through NotFoundOrFailed with the
// family's text, and the stock figures are added only after the row is known to exist.
template <class R>
http::Response ReadFamily(const NutrientContext& ctx, http::Request& req) {
  auto row = db::FindRow<R>(ctx.db, req.Param("id"));
  if (!row) return NotFoundOrFailed(row.error(), kFamily<R>.readNotFound);
  if constexpr (kIsFertilizer<R>) FillFigures(ctx, *row);
  return DataAnswer(row->ToJson());
}

// Builds the record from an empty one plus the body and answers 201 with the record as it stands
// in memory, not as read back from the database.
template <class R>
http::Response CreateFamily(const NutrientContext& ctx, http::Request& req) {
  R record;
  if (auto bad = DecodeBodyInto(req, record)) return *bad;
  // An id given in the body is kept; one is generated only when it is empty. This has to come
  // before the insert, and it lets the reply carry the new id.
  if (record.ID.empty()) record.ID = db::NewRecordId();
  // A raw material's reply shows the computed figures as the body sent them: they are not stored,
  // and the next read computes them.
  if (Status st = db::InsertRow(ctx.db, record, ctx.now()); !st) return http::FailReply(500, st.error().Message());
  return DataAnswer(record.ToJson(), 201);
}

// Loads the stored row, decodes the body over it, puts back what the body may not decide, then
// saves. The order matters: decoding comes after the lookup, so an unknown id is reported before a
// malformed body.
template <class R>
http::Response UpdateFamily(const NutrientContext& ctx, http::Request& req) {
  // Copied out because the id is needed twice: for the lookup, and to restore the record's id
  // after decoding.
  const std::string id = req.Param("id");
  auto row = db::FindRow<R>(ctx.db, id);
  if (!row) return NotFoundOrFailed(row.error(), kFamily<R>.updateNotFound);
  if (auto bad = DecodeBodyInto(req, *row)) return *bad;
  // The path decides which row is saved. Without this line an "id" in the body could direct the
  // save to another row.
  row->ID = id;
  // Runs after decoding, so that figures sent by the client are replaced by computed ones before
  // the record is saved and answered.
  if constexpr (kIsFertilizer<R>) FillFigures(ctx, *row);
  // The save's error gets the same treatment as the lookup's, since the row can disappear between
  // the two calls.
  if (Status st = db::SaveRow(ctx.db, *row, ctx.now()); !st)
    return NotFoundOrFailed(st.error(), kFamily<R>.updateNotFound);
  return DataAnswer(row->ToJson());
}

// Deletes without looking the row up first. There is no not-found branch: an error from DeleteRow
// is logged with the id and answered with 500, anything else with the family's "deleted" message.
template <class R>
http::Response DeleteFamily(const NutrientContext& ctx, http::Request& req) {
  const std::string id = req.Param("id");
  if (Status st = db::DeleteRow<R>(ctx.db, id); !st) {
    std::fprintf(stderr, "%s%s: %s\n", kFamily<R>.deleteFailed, id.c_str(), st.error().Message().c_str());
    return http::FailReply(500, st.error().Message());
  }
  return http::MessageReply(kFamily<R>.deleted);
}

// --- auto-balance ---

struct AutoBalanceRequest {
  std::string RecipeID;
  std::string WaterID;
  std::vector<std::string> FertilizerIDs;
  // Stays 0 unless the body sets it, and SolveMix refuses a volume that is not above 0, so an
  // omitted volume ends in an error instead of a division by zero.
  double VolumeLiter = 0;
};

// Decodes the scalar fields through the reader and the id list by hand. The first mismatch ends
// the decoding, so a bad scalar is reported ahead of a bad list.
Result<AutoBalanceRequest> DecodeAutoBalance(const json::Value& body) {
  AutoBalanceRequest r;
  db::RecordReader reader(body, "AutoBalanceRequest");
  reader.String("recipeId", r.RecipeID).String("waterProfileId", r.WaterID).Number("volumeLiter", r.VolumeLiter);
  if (!reader.status()) return reader.status().error();
  // A body without the member leaves the list empty, which is not an error at this stage.
  if (const json::Value* ids = json::FindFieldMember(body, "fertilizerIds")) {
    if (!ids->is_array()) return json::MismatchError(*ids, "AutoBalanceRequest", "fertilizerIds", "[]string");
    for (const json::Value& id : *ids) {
      // A null element becomes an empty string and keeps its place: ["a", null] gives two ids, "a"
      // and "". A number or an object in the list is refused instead.
      if (id.is_null()) {
        r.FertilizerIDs.emplace_back();
      } else if (!id.is_string()) {
        return json::MismatchError(id, "AutoBalanceRequest", "fertilizerIds", "string");
      } else {
        r.FertilizerIDs.push_back(id.get<std::string>());
      }
    }
  }
  return r;
}

}  // namespace

// The named handlers from here on only pick the record type. They are ordinary functions because
// the route table takes their addresses with one fixed signature; the list variants leave the
// request unnamed, as they read nothing from it.
http::Response GetFertilizers(const NutrientContext& ctx, http::Request&) { return ListFamily<db::Fertilizer>(ctx); }
http::Response GetFertilizer(const NutrientContext& ctx, http::Request& req) {
  return ReadFamily<db::Fertilizer>(ctx, req);
}
http::Response CreateFertilizer(const NutrientContext& ctx, http::Request& req) {
  return CreateFamily<db::Fertilizer>(ctx, req);
}
http::Response UpdateFertilizer(const NutrientContext& ctx, http::Request& req) {
  return UpdateFamily<db::Fertilizer>(ctx, req);
}
http::Response DeleteFertilizer(const NutrientContext& ctx, http::Request& req) {
  return DeleteFamily<db::Fertilizer>(ctx, req);
}

http::Response GetRecipes(const NutrientContext& ctx, http::Request&) { return ListFamily<db::Recipe>(ctx); }
http::Response GetRecipe(const NutrientContext& ctx, http::Request& req) { return ReadFamily<db::Recipe>(ctx, req); }
http::Response CreateRecipe(const NutrientContext& ctx, http::Request& req) {
  return CreateFamily<db::Recipe>(ctx, req);
}
http::Response UpdateRecipe(const NutrientContext& ctx, http::Request& req) {
  return UpdateFamily<db::Recipe>(ctx, req);
}
http::Response DeleteRecipe(const NutrientContext& ctx, http::Request& req) {
  return DeleteFamily<db::Recipe>(ctx, req);
}

http::Response GetWaterProfiles(const NutrientContext& ctx, http::Request&) {
  return ListFamily<db::WaterProfile>(ctx);
}
http::Response GetWaterProfile(const NutrientContext& ctx, http::Request& req) {
  return ReadFamily<db::WaterProfile>(ctx, req);
}
http::Response CreateWaterProfile(const NutrientContext& ctx, http::Request& req) {
  return CreateFamily<db::WaterProfile>(ctx, req);
}
http::Response UpdateWaterProfile(const NutrientContext& ctx, http::Request& req) {
  return UpdateFamily<db::WaterProfile>(ctx, req);
}
http::Response DeleteWaterProfile(const NutrientContext& ctx, http::Request& req) {
  return DeleteFamily<db::WaterProfile>(ctx, req);
}

http::Response GetSolutionMixes(const NutrientContext& ctx, http::Request&) { return ListFamily<db::SolutionMix>(ctx); }
http::Response GetSolutionMix(const NutrientContext& ctx, http::Request& req) {
  return ReadFamily<db::SolutionMix>(ctx, req);
}
http::Response CreateSolutionMix(const NutrientContext& ctx, http::Request& req) {
  return CreateFamily<db::SolutionMix>(ctx, req);
}
http::Response UpdateSolutionMix(const NutrientContext& ctx, http::Request& req) {
  return UpdateFamily<db::SolutionMix>(ctx, req);
}
http::Response DeleteSolutionMix(const NutrientContext& ctx, http::Request& req) {
  return DeleteFamily<db::SolutionMix>(ctx, req);
}

// Gathers the solver's inputs in turn: request, recipe, optional water, materials, prices. Each
// step that fails answers at once, except the water and the prices, which fall back to none and 0.
http::Response AutoBalanceHandler(const NutrientContext& ctx, http::Request& req) {
  std::string error;
  std::optional<json::Value> body = http::BindJson(req, &error);
  if (!body) return http::FailReply(400, error);
  auto in = DecodeAutoBalance(*body);
  if (!in) return http::FailReply(400, in.error().Message());

  auto recipe = db::FindRow<db::Recipe>(ctx.db, in->RecipeID);
  if (!recipe) return NotFoundOrFailed(recipe.error(), "Recipe not found");

  // A water profile that cannot be read counts as none.
  std::optional<db::WaterProfile> water;
  // An empty id and the literal "none" both mean that no source water is deducted, and neither
  // causes a lookup.
  if (!in->WaterID.empty() && in->WaterID != "none") {
    if (auto w = db::FindRow<db::WaterProfile>(ctx.db, in->WaterID)) water = std::move(*w);
  }

  auto materials = db::ListFertilizersByIds(ctx.db, in->FertilizerIDs);
  if (!materials) return http::FailReply(500, "Failed to fetch fertilizers");

  // Each material's price per kilogram from its movements; 0 where the figures cannot be computed.
  std::vector<std::string> ids;
  // Restricts the stock read to the materials that were found, so the work follows the size of the
  // selection and not that of the whole stock.
  ids.reserve(materials->size());
  for (const db::Fertilizer& f : *materials) ids.push_back(f.ID);
  auto figures = RecalculateAllInventories(ctx.db, &ids);
  std::vector<FertilizerProfile> profiles;
  profiles.reserve(materials->size());
  for (const db::Fertilizer& f : *materials) {
    // Declared inside the loop so that a material without movements gets 0 and not its
    // predecessor's price. The solver then gives it a weight of 1.
    double price = 0;
    if (figures) {
      if (auto it = figures->find(f.ID); it != figures->end()) price = it->second.pricePerKg;
    }
    profiles.push_back(ProfileOf(f, price));
  }

  // The pointer refers to the local optional and is used only while the targets are computed. The
  // volume is first checked inside SolveMix, after the recipe and materials have been read.
  auto rows = SolveMix(profiles, TargetsOf(*recipe, water ? &*water : nullptr), in->VolumeLiter);
  if (!rows) return http::FailReply(500, rows.error().Message());
  return DataAnswer(JsonList(*rows));
}

}  // namespace vm::nutrient
