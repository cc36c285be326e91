/*
 * Serves the HTTP routes that show, configure, start and stop the link to the hub. A configuration
 * update is decoded in full, merged into the live settings under the VML mutex, then written to
 * the config file. Connect and disconnect go to the LinkClientManager, which may be null: status
 * then comes from the live configuration alone, and the two actions answer 503.
 */
#include "remote/remote_api.h"

#include <mutex>

#include "core/config.h"
#include "core/config_secrets.h"
#include "core/config_vml.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "remote/link_client.h"

namespace vm::remote {
namespace {

constexpr std::string_view kRecord = "VMLConfigInput";

// An absent member keeps its default here, so UpdateVMLConfig cannot tell a missing text from an
// empty one, and a body without "enabled" switches the link off.
struct ConfigInput {
  bool enabled = false;
  std::string hubUrl;
  std::string clusterSecret;
  std::string nodeLabel;
  std::string viewerCode;
};

Result<ConfigInput> DecodeInput(const json::Value& body) {
  if (auto st = json::ObjectBody(body, kRecord); !st) return st.error();
  ConfigInput in;
  // A null body that passes the check above reads as all defaults.
  if (body.is_null()) return in;
  if (const json::Value* v = json::FindFieldMember(body, "enabled")) {
    if (!v->is_boolean()) return json::MismatchError(*v, kRecord, "enabled", "bool");
    in.enabled = v->get<bool>();
  }
  const std::pair<const char*, std::string*> texts[] = {{"hubUrl", &in.hubUrl},
                                                        {"clusterSecret", &in.clusterSecret},
                                                        {"nodeLabel", &in.nodeLabel},
                                                        {"viewerCode", &in.viewerCode}};
  // The first member of a wrong type ends the decoding with an error, before any setting has been
  // touched.
  for (const auto& [key, field] : texts) {
    if (const json::Value* v = json::FindFieldMember(body, key)) {
      if (!v->is_string()) return json::MismatchError(*v, kRecord, key, "string");
      *field = v->get<std::string>();
    }
  }
  return in;
}

json::Value LinkStatus(LinkClientManager* manager) {
  return manager != nullptr ? manager->GetStatus() : StatusJson(LiveVmlConfig(), {});
}

http::Response Answer(const std::string& message, const json::Value& data) {
  json::Value v = json::Value::object();
  v["success"] = true;
  v["message"] = message;
  v["data"] = data;
  return http::Response::Json(200, v);
}

http::Response UpdateVMLConfig(const http::Request& req, const std::string& workDir) {
  std::string why;
  auto body = http::BindJson(req, &why);
  if (!body) return http::FailReply(400, why);
  auto in = DecodeInput(*body);
  if (!in) return http::FailReply(400, in.error().Message());
  {
    // The lock covers only the change in memory; it is released before the file is written.
    std::lock_guard lk(config::VmlMutex());
    config::VMLConfig& vml = config::Mutable().VML;
    vml.Enabled = in->enabled;
    // Empty texts leave the URL, label and secret as they are, so these cannot be cleared through
    // this route. The mask word also means unchanged.
    if (!in->hubUrl.empty()) vml.HubURL = in->hubUrl;
    if (!in->nodeLabel.empty()) vml.NodeLabel = in->nodeLabel;
    if (!in->clusterSecret.empty() && in->clusterSecret != config::detail::kMaskWord)
      vml.ClusterSecret = in->clusterSecret;
    // Unlike the others, an empty viewer code is stored and so removes the old one; only the mask
    // word keeps it.
    if (in->viewerCode != config::detail::kMaskWord) vml.ViewerCode = in->viewerCode;
  }
  // The live settings have already changed at this point, and a failed write does not turn them
  // back.
  const auto outcome = config::WriteVmlSection(workDir, LiveVmlConfig);
  const char* failure = nullptr;
  switch (outcome.failed) {
    case config::VmlFileStep::kDone:
      break;
    case config::VmlFileStep::kRead:
      failure = "Failed to read config.yaml";
      break;
    case config::VmlFileStep::kDecode:
      failure = "Failed to decode config map";
      break;
    case config::VmlFileStep::kSerialize:
      failure = "Failed to serialize config.yaml";
      break;
    case config::VmlFileStep::kWrite:
      failure = "Failed to save config.yaml to disk";
      break;
  }
  if (failure != nullptr) {
    // The detail goes to the log, while the client gets only the fixed text of the failed step.
    log::Error(failure, {{"error", outcome.detail}});
    return http::FailReply(500, failure);
  }
  const config::VMLConfig now = LiveVmlConfig();
  json::Value data = json::Value::object();
  data["enabled"] = now.Enabled;
  data["hubUrl"] = now.HubURL;
  data["nodeLabel"] = now.NodeLabel;
  // The reply tells only whether a viewer code is set, and does not mention the cluster secret.
  data["hasViewerCode"] = !now.ViewerCode.empty();
  return Answer("VML configuration updated successfully", data);
}

}  // namespace

void RegisterRemoteLinkRoutes(const http::Routes::Group& system, LinkClientManager* manager,
                              const std::string& workDir) {
  // The handlers keep the bare manager pointer, so the manager must outlive the routes; workDir is
  // copied into its handler.
  system.Get("/vml/status",
             [manager](http::Request&) { return http::Response::Json(200, http::Ok(LinkStatus(manager))); });
  system.Put("/vml/config", [workDir](http::Request& req) { return UpdateVMLConfig(req, workDir); });
  system.Post("/vml/connect", [manager](http::Request&) {
    if (manager == nullptr) return http::FailReply(503, "VML manager not initialized");
    // An error from ConnectNow is answered with 400 and its own text. Success means the attempt
    // was started, and the status sent along is that of this moment.
    if (auto st = manager->ConnectNow(); !st) return http::FailReply(400, st.error().Message());
    return Answer("Connection attempt initiated", manager->GetStatus());
  });
  system.Post("/vml/disconnect", [manager](http::Request&) {
    if (manager == nullptr) return http::FailReply(503, "VML manager not initialized");
    manager->DisconnectNow();
    return Answer("VML disconnected successfully", manager->GetStatus());
  });
}

}  // namespace vm::remote
