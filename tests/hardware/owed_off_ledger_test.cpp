// The ledger of owed OFFs on its own, over a real database file, with a sender the test scripts.
#include "hardware/owed_off_ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/bus.h"
#include "db/auto_off_store.h"
#include "db/db_fixture.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;

class OwedOffLedgerTest : public db::MigratedDbTest {
 protected:
  void TearDown() override {
    ledger_.reset();
    bus_.Executor().WaitIdle();
    MigratedDbTest::TearDown();
  }

  // A ledger whose sender fails while `failing_` holds, and counts its calls.
  void Open() {
    ledger_ = std::make_unique<OwedOffLedger>(*db_, bus_, [this](const db::AutoOffRow& row, uint64_t gen) {
      calls_.fetch_add(1);
      if (!ledger_->IsCurrent(row.DeviceID, gen)) return OwedOffLedger::Attempt{OwedOffLedger::Outcome::Superseded, {}};
      if (failing_.load()) return OwedOffLedger::Attempt{OwedOffLedger::Outcome::Failed, "timed out"};
      ledger_->Disarm(row.DeviceID);  // as a confirmed OFF of the command road does
      return OwedOffLedger::Attempt{OwedOffLedger::Outcome::Done, {}};
    });
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  size_t Rows() {
    auto rows = db::ListAutoOffs(*db_);
    return rows ? rows->size() : 0;
  }

  bus::EventBus bus_;
  std::unique_ptr<OwedOffLedger> ledger_;
  std::atomic<int> calls_{0};
  std::atomic<bool> failing_{false};
};

// A row that has failed often waits long for its next attempt (32 s here); a message of its board
// brings that attempt forward, and one of another board does not.
TEST_F(OwedOffLedgerTest, AMessageOfTheBoardBringsAWaitingRetryForward) {
  db::AutoOffRow row;
  row.DeviceID = "pump-1";
  row.ControllerID = "c1";
  row.Attempts = 5;
  row.DueAtMs = 0;
  Open();
  ASSERT_TRUE(ledger_->Adopt(row).ok());
  failing_ = true;
  ledger_->Start();
  ASSERT_TRUE(WaitFor([&] { return calls_.load() == 1; }, 10s));
  failing_ = false;
  ASSERT_TRUE(WaitFor([&] { return db::ListAutoOffs(*db_)->at(0).Attempts == 6; }, 10s));

  ledger_->Answered("c2");
  EXPECT_FALSE(WaitFor([&] { return calls_.load() > 1; }, 1500ms));
  ledger_->Answered("c1");
  EXPECT_TRUE(WaitFor([&] { return calls_.load() == 2; }, 10s));
  EXPECT_TRUE(WaitFor([&] { return Rows() == 0; }, 10s));
}

// Settle makes an owner's held and timed rows due, leaves other owners' rows alone, and waits for
// the first attempts; Release drops only held rows. Held rows of an ended process are due at the
// next start.
TEST_F(OwedOffLedgerTest, SettleReleaseAndTheHeldRowsOfAnEndedProcess) {
  Open();
  ledger_->Start();
  for (const char* id : {"a", "b", "c", "d"}) {
    auto t = std::string(id) == "b" ? ledger_->Arm(id, "c1", 3'600'000, "run-1")
                                    : ledger_->Hold(id, "c1", std::string(id) == "c" ? "run-2" : "run-1");
    ASSERT_TRUE(t.ok());
    ledger_->Commit(*t);
  }
  EXPECT_EQ(ledger_->CountOwned("run-1"), 3u);

  const uint64_t mark = ledger_->Mark();
  const auto settled = ledger_->Settle("run-1", "STOP");
  ledger_->WaitTried(settled, mark, std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(settled.size(), 3u);
  EXPECT_EQ(calls_.load(), 3);
  EXPECT_EQ(ledger_->OwnerOf("c"), std::optional<std::string>("run-2"));
  EXPECT_FALSE(ledger_->OwnerOf("a").has_value());

  auto timed = ledger_->Arm("e", "c1", 3'600'000, "run-2");
  ASSERT_TRUE(timed.ok());
  ledger_->Commit(*timed);
  ledger_->Release("run-2");
  EXPECT_FALSE(ledger_->OwnerOf("c").has_value());
  EXPECT_EQ(ledger_->OwnerOf("e"), std::optional<std::string>("run-2"));  // its deadline still runs
  EXPECT_EQ(Rows(), 1u);

  auto held = ledger_->Hold("f", "c1", "run-3");
  ASSERT_TRUE(held.ok());
  ledger_->Commit(*held);
  ledger_.reset();
  calls_ = 0;
  Open();
  ledger_->Start();
  EXPECT_TRUE(WaitFor([&] { return calls_.load() == 1 && Rows() == 1; }, 10s));
  EXPECT_FALSE(ledger_->OwnerOf("f").has_value());
  EXPECT_TRUE(ledger_->Find("e").has_value());
}

}  // namespace
}  // namespace vm::hardware
