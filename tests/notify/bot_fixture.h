#pragma once
// The Telegram bots' tests: a migrated database file, the active plan over it, the Bot API's
// stand-in over HTTPS with a certificate of a throwaway CA (for 127.0.0.1, localhost and
// bot.test), and the process log in a file of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot_api_sim.h"
#include "core/bus.h"
#include "core/web_fetch.h"
#include "db/db_fixture.h"
#include "notify/telegram_provider.h"
#include "scheduling/active_plan_service.h"
#include "support/log_file.h"
#include "support/test_ca.h"

namespace vm::notify {

using namespace std::chrono_literals;

inline constexpr const char* kToken = "123456:AAH-secret_token";

class BotFixture : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    logFile_ = dir_ / "system.log";
    test::LogToFile(logFile_);
    ASSERT_TRUE(ca_.Ok()) << ca_.Error();
    cert_ = ca_.Issue({"127.0.0.1", "localhost", "bot.test"});
    sim_ =
        std::make_unique<botsim::BotApiSim>(botsim::Options{.tls = standin::TlsIdentity{cert_.certPem, cert_.keyPem}});
    ASSERT_TRUE(sim_->Ok()) << sim_->Error();
    sim_->AddBot(kToken);
    for (const char* topic : {"PROGRAM_STOP"})
      bus_.Subscribe(topic, [this](const bus::EventPayload& e) {
        std::lock_guard lock(mu_);
        published_.push_back(e.DataOrNull());
      });
    plans_ = std::make_unique<scheduling::ActivePlanService>(
        scheduling::ActivePlanService::Options{.db = *db_, .bus = bus_});
  }

  void TearDown() override {
    telegram_.reset();
    plans_.reset();
    bus_.Shutdown();
    sim_.reset();
    test::LogToStdout();
    MigratedDbTest::TearDown();
  }

  // The stand-in's address for the bot: its loopback address, or `host` (a name its certificate
  // holds) when given.
  BotApiOptions Api(const std::string& host = "") const {
    return {.apiBase = sim_->BaseUrl(host), .dohBase = sim_->BaseUrl(), .trust = web::Trust::FromFile(ca_.CaFile())};
  }

  // The registry under test; one handler at a time, so updates are handled in the order they came.
  TelegramProvider& Registry(BotApiOptions api) {
    telegram_ = std::make_unique<TelegramProvider>(
        TelegramProvider::Options{.db = *db_,
                                  .plans = *plans_,
                                  .api = std::move(api),
                                  .updates = {.name = "telegram updates", .maxWorkers = 1, .queueCapacity = 256},
                                  .pollRetry = 50ms,
                                  .pollRetryLongest = 200ms});
    return *telegram_;
  }
  TelegramProvider& Registry() { return Registry(Api()); }

  // Polls `done` until it holds or `limit` passes; answers whether it held.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string Log() const { return test::LoggedText(logFile_); }
  // The log lines that hold every one of `parts`.
  size_t LogLines(std::initializer_list<std::string> parts) const {
    std::istringstream in(Log());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) ++n;
    }
    return n;
  }

  // The replies sent so far, in order.
  std::vector<botsim::Call> Sent() const { return sim_->Calls("sendMessage"); }
  // Waits for the n-th reply (from 1) and answers it; nullopt when it did not come.
  std::optional<botsim::Call> AwaitSent(size_t n) const {
    auto sent = sim_->AwaitCalls("sendMessage", n);
    if (sent.size() < n) return std::nullopt;
    return sent[n - 1];
  }

  std::vector<json::Value> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }

  testsupport::TestCa ca_;
  testsupport::TestCa::Issued cert_;
  std::unique_ptr<botsim::BotApiSim> sim_;
  bus::EventBus bus_;
  std::unique_ptr<scheduling::ActivePlanService> plans_;
  std::unique_ptr<TelegramProvider> telegram_;
  std::filesystem::path logFile_;
  std::mutex mu_;
  std::vector<json::Value> published_;
};

}  // namespace vm::notify
