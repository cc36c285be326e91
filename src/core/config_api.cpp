/*
 * Serves the configuration file over HTTP: a read returns the file's text with its secrets masked,
 * next to the running settings, and a write hands the new text to SaveConfigFile. The two request
 * handlers fix the folder to the working directory and pass on to the functions that take the
 * folder as a parameter. A failed read or masking answers 500, a refused text 400.
 */
#include "core/config_api.h"

#include "core/config.h"
#include "core/config_file.h"

namespace vm::config {

http::Response GetConfigIn(const std::string& workDir, const Config& running) {
  auto raw = detail::ReadTextFile(detail::JoinPath(workDir, "config.yaml"));
  if (!raw) return http::Response::Json(500, http::FailDetails("Failed to read config file", raw.error().Message()));
  // A text whose secrets cannot be located is not sent at all.
  auto masked = TryMaskRawYaml(*raw);
  if (!masked)
    return http::Response::Json(500, http::FailDetails("Failed to read config file", masked.error().Message()));
  return http::Response::Json(200, http::Ok(json::Map({{"rawYaml", *masked}, {"parsed", MaskedJson(running)}})));
}

http::Response UpdateConfigIn(const http::Request& req, const std::string& workDir) {
  auto body = http::BindJson(req, nullptr);
  const json::Value* raw = nullptr;
  if (body && body->is_object()) {
    auto it = body->find("rawYaml");
    if (it != body->end() && it->is_string()) raw = &*it;
  }
  // No body, a body that is not an object, a rawYaml of another type and an empty string all end
  // here. raw points into body, so body has to outlive it.
  if (!raw || raw->get_ref<const std::string&>().empty()) {
    return http::Response::Json(400, http::Fail("Missing or invalid rawYaml content"));
  }
  if (auto st = SaveConfigFile(raw->get<std::string>(), workDir); !st) {
    return http::Response::Json(400, http::Fail(st.error().Message()));
  }
  return http::Response::Json(
      200, http::OkMessage("Configuration saved successfully. Please restart server for changes to take effect."));
}

http::Response GetConfig(http::Request&) {
  // The copy lets the lock go before the file is read and the reply is built.
  Config running;
  {
    // The remote-link values change at run time under their lock; the rest is fixed after start.
    std::lock_guard lk(VmlMutex());
    running = Get();
  }
  return GetConfigIn(".", running);
}

http::Response UpdateConfig(http::Request& req) { return UpdateConfigIn(req, "."); }

}  // namespace vm::config
