#pragma once
// Stores, resource profiles, refills and measured levels over the history rows of
// ResourceHistoryTest, as the stock, the dashboard and the profile detail read them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "analytics/analysis_period.h"
#include "db/resource_profile_store.h"
#include "resource_history_fixture.h"

namespace vm::analytics {

class StockTest : public ResourceHistoryTest {
 protected:
  Time Now() const { return clock_.Now(); }
  AnalysisPeriod Period(const std::string& text) const { return ParsePeriod(text, time_, os_); }

  std::string Stock(const std::string& unit = "ml") {
    db::ResourceStockProfile s;
    s.Name = "Tank";
    s.Unit = unit;
    auto made = profiles_->CreateStockProfile(s);
    EXPECT_TRUE(made.ok());
    return made.ok() ? made->ID : "";
  }

  // A resource profile over `labels` (a JSON list text), drawing from `stock` when given.
  std::string Profile(const std::string& unit, const std::string& labels,
                      const std::optional<std::string>& stock = std::nullopt, const std::string& name = "Profile") {
    db::ResourceProfile p;
    p.Name = name;
    p.Icon = "drop";
    p.Unit = unit;
    p.DeviceFilters = labels;
    p.StockSourceID = stock;
    auto made = profiles_->CreateProfile(p);
    EXPECT_TRUE(made.ok());
    return made.ok() ? made->ID : "";
  }

  void Refill(const std::string& stock, double amount, const std::string& date, Time created,
              std::optional<double> price = std::nullopt, const std::string& currency = "") {
    db::ResourceRefill r;
    r.StockProfileID = stock;
    r.Amount = amount;
    r.RefillDate = date;
    r.CreatedAt = created;
    r.Price = price;
    r.Currency = currency;
    ASSERT_TRUE(db_->Try([&](SQLite::Database& c) { return db::InsertRefill(c, r); }).ok());
  }

  void Checkpoint(const std::string& stock, Time at, double amount, Time created) {
    db::ResourceStockCheckpoint cp;
    cp.ID = "cp-" + std::to_string(++checkpoints_);
    cp.StockProfileID = stock;
    cp.CheckpointTime = at;
    cp.ActualAmount = amount;
    cp.CreatedAt = created;
    ASSERT_TRUE(db_->Try([&](SQLite::Database& c) { return db::InsertStockCheckpoint(c, cp); }).ok());
  }

  // A final dose of `ml` millilitres by the pump of `label`.
  void Dose(Time at, double ml, const std::string& label = "pump-a") {
    ActuatorEvent e;
    e.at = at;
    e.label = label;
    e.device = "dev-" + label;
    e.action = "DOSE";
    e.ml = ml;
    Add(e);
  }

  // Litres captured by a flow sensor during a pulse of the pump of `label`.
  void Flow(Time at, double litres, const std::string& label) {
    ActuatorEvent e;
    e.at = at;
    e.label = label;
    e.device = "dev-" + label;
    e.action = "PULSE_ON";
    e.delta = litres;
    Add(e);
  }

  // A block end that shows the label was in use, without any amount.
  void Seen(Time at, const std::string& label = "pump-a") {
    ActuatorEvent e;
    e.at = at;
    e.label = label;
    e.device = "dev-" + label;
    Add(e);
  }

  int checkpoints_ = 0;
};

}  // namespace vm::analytics
