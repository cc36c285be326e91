/*
 * Builds the hub first and hands it to the bridge and the upgrade server, so bus events and
 * browser connections meet in one object.
 */
#include "http/push_channel.h"

#include <thread>

#include "core/bus.h"
#include "http/upgrade.h"
#include "http/ws_bridge.h"
#include "http/ws_hub.h"
#include "http/ws_server.h"

namespace vm::http {

struct PushChannel::Impl {
  explicit Impl(bus::EventBus& b) : bus(b), bridge(hub, b), server(hub) {}
  bus::EventBus& bus;
  ws::Hub hub;
  ws::Bridge bridge;
  ws::Server server;
  // Last member, so destroyed first: the jthread destructor requests stop and joins while the hub
  // it runs still exists.
  std::jthread loop;
};

PushChannel::PushChannel(bus::EventBus& bus) : impl_(std::make_unique<Impl>(bus)) {}
PushChannel::~PushChannel() = default;

void PushChannel::Start() {
  impl_->loop = std::jthread([this](std::stop_token stop) { impl_->hub.Run(stop); });
  impl_->bridge.Start();
}

void PushChannel::AttachTelemetry(std::function<std::optional<ws::TelemetryEvent>(std::stop_token)> next) {
  impl_->bridge.AttachTelemetry(std::move(next));
}

void PushChannel::AttachTo(Server& server) { SetUpgradeHandler(server, "/ws", impl_->server.UpgradeHandler()); }

}  // namespace vm::http
