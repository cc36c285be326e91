// The backup file's reading and inspection, and the restore's generic multi-row insert, on a
// migrated database of their own.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/backup_service.h"
#include "backup/row_insert.h"
#include "core/json.h"
#include "core/local_key.h"
#include "db/auto_off_store.h"
#include "db/database.h"
#include "db/init_db.h"
#include "db/schema.h"
#include "support/temp_files.h"

namespace vm::backup {
namespace {

// Finds a table's declaration by its name. An unknown name throws, since there is no reference to
// return, and the calling test fails at that point.
const db::TableSpec& Spec(const std::string& name) {
  for (const auto& t : db::RecordTables())
    if (t.name == name) return t;
  throw std::runtime_error("no table " + name);
}

class BackupFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::OpenAndMigrate(dir_.path() + "/vm.db", false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }

  // Answers the first column of the first row, so it serves for a single value such as is_active
  // as well as for COUNT(*). The query has to yield a row.
  long Count(const std::string& sql) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      q.executeStep();
      return static_cast<long>(q.getColumn(0).getInt64());
    });
  }

  // Declared before db_ and so destroyed after it: the database is closed before its folder is
  // removed.
  testsupport::TempDir dir_{"backup-file"};
  std::unique_ptr<db::Database> db_;
};

TEST(BackupFileRead, TakesTheFirstValueAndRefusesMembersOfTheWrongKind) {
  // Reading stops at the end of the first JSON value, so the text after the closing brace is no
  // error.
  auto file = ReadBackupFile(R"({"version":"5.5","comment":"c","entities":["a","b"],"payload":{"x":[]}} trailing)");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_EQ(file->version, "5.5");
  EXPECT_EQ(file->comment, "c");
  ASSERT_TRUE(file->entities.has_value());
  EXPECT_EQ(*file->entities, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(file->payload->contains("x"));

  // A null member counts as absent, and an unknown one is ignored.
  auto empty = ReadBackupFile(R"({"version":null,"entities":null,"payload":null,"other":5})");
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_FALSE(empty->entities.has_value());
  EXPECT_FALSE(empty->payload.has_value());

  // One wrong kind for each member, plus text that is not JSON and a top-level list. An element of
  // the wrong kind inside entities refuses the file too.
  for (const char* bad : {"not json", "[1]", R"({"version":5})", R"({"timestamp":[]})", R"({"comment":{}})",
                          R"({"entities":"devices"})", R"({"entities":[1]})", R"({"payload":[]})"}) {
    EXPECT_FALSE(ReadBackupFile(bad).ok()) << bad;
  }
}

TEST(BackupFileInspect, CountsRowsAndWarnsFromTheEntitiesOnly) {
  auto read = [](const std::string& text) {
    auto f = ReadBackupFile(text);
    EXPECT_TRUE(f.ok());
    return *f;
  };
  // A list counts its elements, while null and an object count 0. The stats come out sorted by
  // name although the file has "zz" first. Naming devices without controllers and relays gives one
  // warning for each missing table.
  auto r = BackupService::Inspect(
      read(R"({"version":"1.0","timestamp":"t","entities":["devices"],"payload":{"zz":[1,2],"n":null,"o":{}}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::Dump(*r),
            R"({"systemVersion":"1.0","timestamp":"t","comment":"",)"
            R"("stats":{"n":0,"o":0,"zz":2},"warnings":["Backup contains 'devices' but not 'controllers'. Restore )"
            R"(may create orphan device references.","Backup contains 'devices' but not 'relays'. Some device )"
            R"(hardware assignments may be broken."]})");

  struct Case {
    std::string entities;
    std::vector<std::string> warningStarts;
  };
  const std::vector<Case> cases = {
      {R"(["devices","relays","controllers"])", {}},
      {R"(["relays"])", {"Backup contains 'relays' but not 'controllers'"}},
      {R"(["diary_logs","diary_logs"])", {"Backup contains 'diary_logs'"}},
      {R"(["resource_refills"])", {"Backup contains 'resource_refills'"}},
      {R"(["programs"])", {"Backup contains program templates but not flows"}},
  };
  // The payload holds flows in every case, yet naming only programs still warns that flows are
  // missing, because the warnings look at entities alone. Naming diary_logs twice gives one
  // warning, not two.
  for (const Case& c : cases) {
    auto res =
        BackupService::Inspect(read(R"({"version":"5.5","entities":)" + c.entities + R"(,"payload":{"flows":[]}})"));
    ASSERT_TRUE(res.ok());
    if (c.warningStarts.empty()) {
      EXPECT_FALSE(res->contains("warnings")) << c.entities;
      continue;
    }
    ASSERT_TRUE(res->contains("warnings")) << c.entities;
    ASSERT_EQ((*res)["warnings"].size(), c.warningStarts.size()) << c.entities;
    // A search that may match only at position 0 is a prefix test, so the rest of the warning's
    // wording is left open.
    for (size_t i = 0; i < c.warningStarts.size(); ++i)
      EXPECT_EQ((*res)["warnings"][i].get<std::string>().rfind(c.warningStarts[i], 0), 0u) << c.entities;
  }

  // An empty object can be read as a backup file; it is the inspection that insists on a version.
  auto noVersion = BackupService::Inspect(read("{}"));
  ASSERT_FALSE(noVersion.ok());
  EXPECT_EQ(noVersion.error().Message(), "invalid backup version");
}

TEST(BackupColumnDefault, ReadsTheDeclaredLiteral) {
  // The time of the restore, in the form the database stores, which stands in for times that a row
  // leaves out.
  const std::string at = "2026-12-15 08:00:00+00:00";
  struct Case {
    db::ColumnDecl column;
    db::SqlValue want;
  };
  // A declared DEFAULT wins, with its quotes removed and doubled quotes made single. Without one,
  // a NOT NULL column gets the empty value of its type and a nullable one gets null. Times differ:
  // created_at and updated_at get the given time even when nullable, but deleted_at stays null, or
  // every restored row would count as deleted. The automatic id is null so that the database
  // assigns it.
  const std::vector<Case> cases = {
      {{"x", "text"}, nullptr},
      {{"x", "text DEFAULT 'always_on'"}, std::string("always_on")},
      {{"x", "text DEFAULT '{}'"}, std::string("{}")},
      {{"x", "text DEFAULT 'it''s'"}, std::string("it's")},
      {{"x", "integer DEFAULT 1800"}, int64_t{1800}},
      {{"x", "numeric DEFAULT 1"}, int64_t{1}},
      {{"x", "real DEFAULT 0.5"}, 0.5},
      {{"x", "text NOT NULL DEFAULT 'INFO'"}, std::string("INFO")},
      {{"x", "text NOT NULL"}, std::string()},
      {{"x", "real NOT NULL"}, 0.0},
      {{"x", "integer NOT NULL"}, int64_t{0}},
      {{"start_time", "datetime NOT NULL"}, at},
      {{"created_at", "datetime"}, at},
      {{"updated_at", "datetime"}, at},
      {{"deleted_at", "datetime"}, nullptr},
      {db::col::AutoId(), nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(ColumnDefault(c.column, at), c.want) << c.column.decl;
}

TEST_F(BackupFileTest, InsertsInStatementsOfAHundredWithTheDefaultsOfAbsentColumns) {
  const std::string at = "2026-12-15 08:00:00+00:00";
  Status st = db_->Transaction([&](SQLite::Database& c) -> Status {
    RowInserter flows(c, Spec("flows"), at);
    // 250 rows make statements of 100, 100 and 50. Row 7 alone names is_active and shares its
    // statement with rows that don't, so the missing value has to be filled in row by row.
    for (int i = 0; i < 250; ++i) {
      RowValues row = {{"id", "f" + std::to_string(i)}, {"name", std::string("Flow")}};
      if (i == 7) row.emplace_back("is_active", int64_t{0});
      if (Status s = flows.Add(row); !s) return s;
    }
    // Add sends full statements only; without this call the last 50 rows would never be written.
    if (Status s = flows.Flush(); !s) return s;
    EXPECT_EQ(flows.Statements(), 3);

    // An id of 0 and a missing id both mean that the database picks one. With 40 already taken,
    // the two rows get higher ids, which is what the count of ids above 40 checks.
    RowInserter refills(c, Spec("resource_refills"), at);
    for (const RowValues& row : std::vector<RowValues>{
             {{"id", int64_t{40}}, {"amount", 1.5}}, {{"id", int64_t{0}}, {"amount", 2.0}}, {{"amount", 3.0}}})
      if (Status s = refills.Add(row); !s) return s;
    return refills.Flush();
  });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flows"), 250);
  // Every row but f7 carries the declared defaults and the given time, hence 249 of 250.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flows WHERE is_active = 1 AND validation_status = 'VALID' AND "
                  "on_timeout = 'PAUSE' AND timeout_sec = 0 AND deleted_at IS NULL AND created_at = "
                  "'2026-12-15 08:00:00+00:00'"),
            249);
  EXPECT_EQ(Count("SELECT is_active FROM flows WHERE id = 'f7'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resource_refills WHERE id > 40"), 2);

  // A column the table does not have is refused by Add itself, before any statement is flushed.
  Status unknown = db_->Transaction([&](SQLite::Database& c) -> Status {
    RowInserter flows(c, Spec("flows"), at);
    return flows.Add({{"id", std::string("x")}, {"nope", int64_t{1}}});
  });
  EXPECT_FALSE(unknown.ok());
}

TEST_F(BackupFileTest, RestoreIsAllOrNothing) {
  auto key = crypto::LoadOrCreateLocalKey(dir_.path() + "/secret.key");
  ASSERT_TRUE(key.ok());
  // Declared before the service that receives its address, so it outlives it.
  crypto::SecretBox box(*key);
  BackupService backups(*db_, &box);
  // One live row and one soft-deleted row. Count does not filter on deleted_at, so an untouched
  // table reads 2 throughout this test.
  ASSERT_TRUE(db_->Exec("INSERT INTO flows (id, name) VALUES ('old', 'Old'), ('gone', 'Gone')").ok());
  ASSERT_TRUE(db_->Exec("UPDATE flows SET deleted_at = '2026-01-01 00:00:00+00:00' WHERE id = 'gone'").ok());

  // Nothing named, or a member named nowhere: nothing changes.
  for (const char* text : {R"({"entities":[],"payload":{"flows":[]}})", R"({"payload":{"flows":[]}})",
                           R"({"entities":["expanders"],"payload":{"flows":[]}})"}) {
    // In the third file flows has a payload but is not named, so its rows stay: entities decides
    // which tables are replaced, not the payload.
    auto file = ReadBackupFile(text);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(backups.Restore(*file).ok()) << text;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM flows"), 2) << text;
  }

  // Two rows with one id: the database refuses the insert and every table is as before.
  auto dup = ReadBackupFile(
      R"({"entities":["flows","programs"],"payload":{"programs":[],"flows":[{"id":"a","name":"A"},{"id":"a","name":"B"}]}})");
  ASSERT_TRUE(dup.ok());
  Status failed = backups.Restore(*dup);
  ASSERT_FALSE(failed.ok());
  // UNIQUE comes from SQLite's own constraint message, which shows that the failure happened at
  // the insert and not while the file was read.
  EXPECT_NE(failed.error().Message().find("UNIQUE"), std::string::npos) << failed.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flows"), 2);

  // A row that does not fit its record ends the restore with the decoder's message.
  auto bad = ReadBackupFile(R"({"entities":["flows"],"payload":{"flows":[{"id":"a","isActive":"yes"}]}})");
  ASSERT_TRUE(bad.ok());
  // The text "yes" does not fit isActive. Reading the file does not look into the rows, so this
  // surfaces only during the restore.
  EXPECT_FALSE(backups.Restore(*bad).ok());
  // The payload itself is an object and reads well, but a table's member has to be a list or null.
  auto notList = ReadBackupFile(R"({"entities":["flows"],"payload":{"flows":{"id":"a"}}})");
  ASSERT_TRUE(notList.ok());
  EXPECT_FALSE(backups.Restore(*notList).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flows"), 2);

  // Named with a null member: emptied, the soft-deleted row too.
  auto null = ReadBackupFile(R"({"entities":["flows"],"payload":{"flows":null}})");
  ASSERT_TRUE(null.ok());
  ASSERT_TRUE(backups.Restore(*null).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flows"), 0);
}

TEST_F(BackupFileTest, HardwareTablesAreNotReplacedWhileAnOffIsOwed) {
  // No secret box is given; the files in this test carry no rows, so there is nothing to encrypt.
  BackupService backups(*db_, nullptr);
  ASSERT_TRUE(db_->Exec("INSERT INTO flows (id, name) VALUES ('f1', 'Kept')").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO controllers (id, name) VALUES ('c1', 'Board')").ok());
  // Restores the named tables from an empty payload. A named table without a member is emptied, so
  // a restore that goes through shows as a count of 0 and a refused one as a count of 1.
  auto restore = [&](const std::string& entities) {
    auto file = ReadBackupFile(R"({"entities":)" + entities + R"(,"payload":{}})");
    EXPECT_TRUE(file.ok());
    return backups.Restore(*file);
  };

  // Nothing owed: the hardware tables are replaced (emptied by a file without their rows).
  ASSERT_TRUE(restore(R"(["controllers"])").ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM controllers"), 0);
  ASSERT_TRUE(db_->Exec("INSERT INTO controllers (id, name) VALUES ('c1', 'Board')").ok());

  // A pump on with a ttl, and an expander channel's timed test: whatever names a hardware table is
  // refused with both named and nothing changed; the other tables still restore.
  ASSERT_TRUE(db::UpsertAutoOff(*db_, {.DeviceID = "pump-1", .ControllerID = "c1", .DueAtMs = 1}).ok());
  ASSERT_TRUE(db::InsertChannelPulse(*db_, {.ID = "p1", .ExpanderID = "x1", .Channel = 3, .DueAtMs = 1}).ok());
  // Each hardware table is refused on its own. In the last case flows comes first and would be
  // allowed alone, but one hardware table refuses the whole file, so the flow is kept as well.
  for (const char* entities : {R"(["devices"])", R"(["relays"])", R"(["controllers"])", R"(["flows","devices"])"}) {
    Status st = restore(entities);
    ASSERT_FALSE(st.ok()) << entities;
    // The fixed text comes first and the outputs still owed follow it, so the operator can see
    // what to wait for.
    EXPECT_TRUE(st.error().HasPrefix(kOutputsOwedRefusal)) << st.error().Message();
    EXPECT_NE(st.error().Message().find("pump-1"), std::string::npos) << st.error().Message();
    EXPECT_NE(st.error().Message().find("expander x1 channel 3"), std::string::npos) << st.error().Message();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM controllers"), 1) << entities;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM flows"), 1) << entities;
  }
  // The two rows are still owed here; they hold back only files that name a hardware table.
  ASSERT_TRUE(restore(R"(["flows"])").ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flows"), 0);

  // Once the OFFs went out, the restore goes through.
  ASSERT_TRUE(db::DeleteAutoOff(*db_, "pump-1").ok());
  ASSERT_TRUE(db::DeleteChannelPulse(*db_, "p1").ok());
  ASSERT_TRUE(restore(R"(["controllers"])").ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM controllers"), 0);
}

}  // namespace
}  // namespace vm::backup
