#pragma once
// A freshly migrated database file in a temporary folder of its own, removed after the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/database.h"
#include "db/init_db.h"

namespace vm::db {

class MigratedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vm_db_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = OpenAndMigrate((dir_ / "vm.db").string(), false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
};

}  // namespace vm::db
