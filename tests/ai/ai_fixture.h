#pragma once
// The AI floor's tests: the vendors' stand-in over TLS with a certificate of a throwaway CA that
// the drivers trust through their options, and a freshly migrated database file.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ai/drivers.h"
#include "ai/provider.h"
#include "ai_vendor_sim.h"
#include "db/database.h"
#include "db/init_db.h"
#include "support/temp_files.h"
#include "support/test_ca.h"

namespace vm::ai {

class VendorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new testsupport::TestCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ca_->Ok()) << ca_->Error();
    auto cert = ca_->Issue({"127.0.0.1"});
    sim_ = std::make_unique<aisim::VendorSim>(aisim::Options{.tls = standin::TlsIdentity{cert.certPem, cert.keyPem}});
    ASSERT_TRUE(sim_->Ok()) << sim_->Error();
  }

  DriverOptions Options() const {
    return {.vendorBase = sim_->BaseUrl(), .trust = web::Trust::FromFile(ca_->CaFile())};
  }

  // Every piece of the reply, until the stream ends (or 30 s pass, which fails the test).
  static std::vector<std::string> Collect(ChatStream& stream) {
    std::vector<std::string> pieces;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string piece;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto next = stream.Take(piece, std::chrono::milliseconds(100));
      if (next == ChatStream::Next::kEnd) return pieces;
      if (next == ChatStream::Next::kPiece) pieces.push_back(piece);
    }
    ADD_FAILURE() << "the stream did not end";
    return pieces;
  }

  static db::AIChatMessage Msg(const std::string& role, const std::string& content) {
    return {.Role = role, .Content = content};
  }

  static testsupport::TestCa* ca_;
  std::unique_ptr<aisim::VendorSim> sim_;
};

inline testsupport::TestCa* VendorTest::ca_ = nullptr;

// A migrated database in a temporary folder, removed with the test.
class AiDbTest : public VendorTest {
 protected:
  void SetUp() override {
    VendorTest::SetUp();
    ASSERT_FALSE(dir_.path().empty());
    auto db = db::OpenAndMigrate(dir_ / "vm.db", false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }
  void TearDown() override { db_.reset(); }

  testsupport::TempDir dir_{"ai-test"};
  std::unique_ptr<db::Database> db_;
};

}  // namespace vm::ai
