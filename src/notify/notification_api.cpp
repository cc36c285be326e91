/*
 * Each handler follows the same path: wrap the request in a Body, read all fields, answer 400 with
 * the first error if there was one, and only then call the service. Body collects errors instead
 * of returning them, so the fields can be read in a row and checked once. The service's or the
 * store's own message becomes the text of a 500, and providers leave through ProviderObject, which
 * puts the masked configuration in. The controller holds nothing but a reference to the service
 * and is shared by all the route handlers.
 */
#include "notify/notification_api.h"

#include <optional>
#include <string>
#include <vector>

#include "core/http_message.h"
#include "core/json_decode.h"
#include "db/notification_store.h"
#include "notify/notification_service.h"

namespace vm::notify {
namespace {

// `success` is derived from the status, so 200 is the one status that reports success; another 2xx
// code would be sent with success false.
http::Response Reply(int status, json::Value data, json::Value error) {
  return http::Response::Json(status,
                              json::Value{{"success", status == 200}, {"data", std::move(data)}, {"error", error}});
}
http::Response Success(json::Value data) { return Reply(200, std::move(data), nullptr); }
http::Response Failure(int status, const std::string& error) { return Reply(status, nullptr, error); }

// A request body read into its fields: the decoder's or the validator's message on failure.
class Body {
 public:
  // On failure body_ stays the empty object it was initialised to. The getters can then still be
  // called: they find nothing, and the error recorded here is kept over the "required" errors that
  // follow.
  explicit Body(const http::Request& req) {
    std::string err;
    auto body = http::BindJson(req, &err);
    if (!body) {
      error_ = err;
    } else if (!body->is_object()) {
      error_ = "json: cannot unmarshal " + json::KindName(*body) + " into the request object";
    } else {
      body_ = std::move(*body);
    }
  }
  const std::optional<std::string>& Error() const { return error_; }

  // The member when present and not null, checked for its kind.
  const json::Value* Get(const char* key, json::Value::value_t kind, const char* kindName) {
    const json::Value* v = json::Member(body_, key);
    // An explicit null is treated like a missing member, so {"isEnabled": null} leaves the
    // caller's default in place.
    if (v == nullptr || v->is_null()) return nullptr;
    if (v->type() != kind && !error_) error_ = Mismatch(*v, key, kindName);
    // A value of the wrong kind is withheld, so callers can convert what they get without checking
    // its type again.
    return v->type() == kind ? v : nullptr;
  }
  std::optional<std::string> Text(const char* key, bool required) {
    const json::Value* v = Get(key, json::Value::value_t::string, "string");
    // An empty string fails a required field just as a missing one does. A value of the wrong kind
    // gets here too, as nullptr, but its mismatch was recorded first and stays the reported error.
    if (required && (v == nullptr || v->get_ref<const std::string&>().empty())) Require(key);
    if (v == nullptr) return std::nullopt;
    return v->get<std::string>();
  }
  std::optional<bool> Flag(const char* key) {
    const json::Value* v = Get(key, json::Value::value_t::boolean, "bool");
    if (v == nullptr) return std::nullopt;
    return v->get<bool>();
  }
  std::optional<json::Value> Object(const char* key, bool required) {
    const json::Value* v = Get(key, json::Value::value_t::object, "object");
    // Unlike Text, this accepts an empty value: {"config": {}} satisfies a required object.
    if (required && v == nullptr) Require(key);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  // A missing list and an empty one both come back as an empty vector, so handlers cannot tell
  // them apart.
  std::vector<std::string> Texts(const char* key) {
    std::vector<std::string> out;
    const json::Value* v = Get(key, json::Value::value_t::array, "[]string");
    if (v == nullptr) return out;
    for (const auto& e : *v) {
      if (!e.is_string()) {
        if (!error_) error_ = Mismatch(e, key, "string");
        // One bad element discards the whole list: ["a", 5] yields an empty vector and an error,
        // not a list holding just "a".
        return {};
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }

 private:
  static std::string Mismatch(const json::Value& v, const char* key, const char* kind) {
    return "json: cannot unmarshal " + json::KindName(v) + " into field \"" + key + "\" of type " + kind;
  }
  void Require(const char* key) {
    // The first error wins, so the order in which a handler reads its fields decides which message
    // the client sees.
    if (!error_)
      error_ = "Key: '" + std::string(key) + "' Error:Field validation for '" + key + "' failed on the 'required' tag";
  }

  json::Value body_ = json::Value::object();
  std::optional<std::string> error_;
};

// Replaces whatever `config` ToJson may have written with the masked form. Provider answers should
// be built here and not straight from ToJson.
json::Value ProviderObject(const NotificationService& s, const db::NotificationProvider& p) {
  json::Value out = p.ToJson();
  out["config"] = s.MaskProviderConfig(p);
  return out;
}

template <typename T>
json::Value ListJson(const std::vector<T>& list) {
  json::Value out = json::Value::array();
  for (const auto& e : list) out.push_back(e.ToJson());
  return out;
}

class NotificationController {
 public:
  explicit NotificationController(NotificationService& s) : s_(s) {}

  http::Response GetStatus() const { return Success(json::Value{{"enabled", s_.Enabled()}}); }

  http::Response GetProviders() const {
    auto list = db::ListNotificationProviders(s_.Db());
    if (!list) return Failure(500, list.error().Message());
    json::Value out = json::Value::array();
    for (const auto& p : *list) out.push_back(ProviderObject(s_, p));
    return Success(std::move(out));
  }

  http::Response CreateProvider(const http::Request& req) const {
    Body body(req);
    auto name = body.Text("name", true);
    auto type = body.Text("type", true);
    auto enabled = body.Flag("isEnabled");
    auto config = body.Object("config", true);
    // This check has to come before the dereferences below: without an error, the required name,
    // type and config are known to hold a value. The optional flag may still be empty and then
    // defaults to true.
    if (body.Error()) return Failure(400, *body.Error());
    db::NotificationProvider p{.Name = *name, .Type = *type, .IsEnabled = enabled.value_or(true)};
    // The service fills in the id and the sealed configuration of `p`, which is why the same
    // object can be returned as the answer.
    if (Status st = s_.CreateProvider(p, *config); !st) return Failure(500, st.error().Message());
    return Success(ProviderObject(s_, p));
  }

  http::Response UpdateProvider(const http::Request& req) const {
    Body body(req);
    // Members of a braced initialiser are evaluated in order, so a bad name is reported before a
    // bad isEnabled. Fields left out stay nullopt in the update.
    db::NotificationProviderUpdate columns{.Name = body.Text("name", false), .IsEnabled = body.Flag("isEnabled")};
    auto config = body.Object("config", false);
    if (body.Error()) return Failure(400, *body.Error());
    const std::string id = req.Param("id");
    // An unknown id changes nothing, so it is answered before anything is attempted.
    if (auto known = s_.GetProviderByID(id); !known) return Failure(500, known.error().Message());
    if (Status st = s_.UpdateProvider(id, columns, config); !st) return Failure(500, st.error().Message());
    // Read again after the update, because `columns` holds just the requested changes while the
    // answer shows the whole provider.
    auto p = s_.GetProviderByID(id);
    if (!p) return Failure(500, p.error().Message());
    return Success(ProviderObject(s_, *p));
  }

  http::Response DeleteProvider(const http::Request& req) const {
    if (Status st = s_.DeleteProvider(req.Param("id")); !st) return Failure(500, st.error().Message());
    return Success(nullptr);
  }

  // The provider is named in the body, not in the path, and the test uses its stored
  // configuration. The answer is sent after the attempt, so a failed send reaches the client as a
  // 500.
  http::Response TestProvider(const http::Request& req) const {
    Body body(req);
    auto id = body.Text("providerId", true);
    if (body.Error()) return Failure(400, *body.Error());
    if (Status st = s_.TestProvider(*id); !st) return Failure(500, st.error().Message());
    return Success(json::Value{{"message", "Test message sent successfully"}});
  }

  http::Response GetChannels() const {
    auto list = s_.GetChannels();
    if (!list) return Failure(500, list.error().Message());
    return Success(ListJson(*list));
  }

  http::Response CreateChannel(const http::Request& req) const {
    Body body(req);
    auto name = body.Text("name", true);
    auto description = body.Text("description", false);
    auto ids = body.Texts("providerIds");
    if (body.Error()) return Failure(400, *body.Error());
    db::NotificationChannel c{.Name = *name, .Description = description.value_or("")};
    if (Status st = s_.CreateChannel(c, ids); !st) return Failure(500, st.error().Message());
    return Success(c.ToJson());
  }

  // The name is required even when just the providers change. A description in the body is not
  // read here.
  http::Response UpdateChannel(const http::Request& req) const {
    Body body(req);
    auto name = body.Text("name", true);
    auto ids = body.Texts("providerIds");
    if (body.Error()) return Failure(400, *body.Error());
    const std::string id = req.Param("id");
    if (Status st = s_.UpdateChannel(id, *name, ids); !st) return Failure(500, st.error().Message());
    auto c = s_.GetChannelByID(id);
    if (!c) return Failure(500, c.error().Message());
    return Success(c->ToJson());
  }

  http::Response DeleteChannel(const http::Request& req) const {
    if (Status st = s_.DeleteChannel(req.Param("id")); !st) return Failure(500, st.error().Message());
    return Success(nullptr);
  }

  http::Response GetRules() const {
    auto list = s_.GetRules();
    if (!list) return Failure(500, list.error().Message());
    return Success(ListJson(*list));
  }

  // The event comes from the path and identifies the rule, so the same call creates or updates it.
  // An omitted isEnabled means false here, whereas a new provider defaults to enabled, and an
  // omitted template is stored as empty text.
  http::Response UpsertRule(const http::Request& req) const {
    Body body(req);
    db::NotificationRule r{.ChannelID = body.Text("channelId", false),
                           .IsEnabled = body.Flag("isEnabled").value_or(false),
                           .Template = body.Text("template", false).value_or("")};
    if (body.Error()) return Failure(400, *body.Error());
    if (Status st = s_.UpsertRule(req.Param("event"), r); !st) return Failure(500, st.error().Message());
    return Success(r.ToJson());
  }

 private:
  NotificationService& s_;
};

}  // namespace

void RegisterNotificationRoutes(const http::Routes::Group& g, NotificationService& service) {
  // The handlers share ownership of the controller through their captured copies, so it lives as
  // long as the last of them. The controller only refers to the service, which must outlive the
  // routes.
  auto c = std::make_shared<NotificationController>(service);
  g.Get("/status", [c](http::Request&) { return c->GetStatus(); });
  g.Get("/providers", [c](http::Request&) { return c->GetProviders(); });
  g.Post("/providers", [c](http::Request& r) { return c->CreateProvider(r); });
  g.Put("/providers/:id", [c](http::Request& r) { return c->UpdateProvider(r); });
  g.Delete("/providers/:id", [c](http::Request& r) { return c->DeleteProvider(r); });
  // This does not compete with "/providers/:id", which is registered for PUT and DELETE but not
  // for POST.
  g.Post("/providers/test", [c](http::Request& r) { return c->TestProvider(r); });
  g.Get("/channels", [c](http::Request&) { return c->GetChannels(); });
  g.Post("/channels", [c](http::Request& r) { return c->CreateChannel(r); });
  g.Put("/channels/:id", [c](http::Request& r) { return c->UpdateChannel(r); });
  g.Delete("/channels/:id", [c](http::Request& r) { return c->DeleteChannel(r); });
  g.Get("/rules", [c](http::Request&) { return c->GetRules(); });
  g.Put("/rules/:event", [c](http::Request& r) { return c->UpsertRule(r); });
}

}  // namespace vm::notify
