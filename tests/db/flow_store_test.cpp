/*
 * Covers the life of a flow row: insert, read, overwrite, soft deletion and revival, then the
 * schema's own defaults and the JSON form. Records go in through InsertFlow or SaveFlow and come
 * back through FindLiveFlow, while raw SQL serves for what the store hides, such as deleted rows
 * and column defaults. Much of it turns on which path a save takes, because an insert fills empty
 * texts with defaults and an overwrite of a live row does not.
 */
#include "db/flow_store.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/record_helpers.h"
#include "db/sql_values.h"
#include "db_fixture.h"

namespace vm::db {
namespace {

class FlowStoreTest : public MigratedDbTest {
 protected:
  // Validation status, active flag, timeout and timeout action all differ from the column
  // defaults, so a value that was lost and replaced by its default shows up on reading.
  static Flow Sample(const std::string& id) {
    Flow f;
    f.ID = id;
    f.Name = "Night feed";
    f.Description = "two pumps";
    f.Mode = "advanced";
    f.NodesJSON = R"([{"id":"n1","type":"START","params":{"b":2,"a":1}}])";
    f.EdgesJSON = R"([{"id":"e1","source":"n1","target":"n2"}])";
    f.VariablesJSON = R"([{"id":"v1","name":"target","value":6.5}])";
    f.ZonesJSON = R"([{"id":"z1","label":"dosing"}])";
    f.ValidationStatus = "INVALID";
    f.IsActive = false;
    f.TimeoutSec = 30;
    f.OnTimeout = "STOP";
    return f;
  }

  // A failed find is recorded and gives a blank Flow, so the test goes on to its other
  // expectations without dereferencing an error.
  Flow MustFind(const std::string& id) {
    auto f = FindLiveFlow(*db_, id);
    EXPECT_TRUE(f.ok()) << f.error().Message();
    return f.ok() ? *f : Flow{};
  }

  std::optional<std::string> Cell(const std::string& column, const std::string& id) {
    // `column` is a literal of the test, never outside input.
    auto v = db_->Try([&](SQLite::Database& c) -> std::optional<std::string> {
      SQLite::Statement q(c, "SELECT " + column + " FROM flows WHERE id = ?");
      q.bind(1, id);
      if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
      return q.getColumn(0).getString();
    });
    return v.ok() ? *v : std::nullopt;
  }

  // Marks the row deleted by raw SQL and leaves it in the table, so its id stays taken.
  void SoftDelete(const std::string& id) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "UPDATE flows SET deleted_at = ? WHERE id = ?");
      BindTime(q, 1, Now());
      q.bind(2, id);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Counts deleted rows too, which lets tests see that a revival made no second row. The -1 on
  // failure cannot equal a real count.
  int64_t RowCount() {
    auto n = db_->Try([](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT count(*) FROM flows");
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
    return n.ok() ? *n : -1;
  }
};

TEST_F(FlowStoreTest, InsertedFlowReadsBackFieldForField) {
  Flow f = Sample("f1");
  ASSERT_TRUE(InsertFlow(*db_, f).ok());
  Flow got = MustFind("f1");
  EXPECT_EQ(got.ID, "f1");
  EXPECT_EQ(got.Name, f.Name);
  EXPECT_EQ(got.Description, f.Description);
  EXPECT_EQ(got.Mode, f.Mode);
  // The graph columns are compared as text, so they must be stored as sent: the params key b stays
  // ahead of a.
  EXPECT_EQ(got.NodesJSON, f.NodesJSON);
  EXPECT_EQ(got.EdgesJSON, f.EdgesJSON);
  EXPECT_EQ(got.VariablesJSON, f.VariablesJSON);
  EXPECT_EQ(got.ZonesJSON, f.ZonesJSON);
  EXPECT_EQ(got.ValidationStatus, "INVALID");
  EXPECT_FALSE(got.IsActive);  // stored as given, not the column default
  EXPECT_EQ(got.TimeoutSec, 30);
  EXPECT_EQ(got.OnTimeout, "STOP");
  // Sample sets neither time, yet both must be filled once the row is stored.
  EXPECT_FALSE(IsZeroTime(got.CreatedAt));
  EXPECT_FALSE(IsZeroTime(got.UpdatedAt));
  EXPECT_FALSE(got.DeletedAt.has_value());
}

TEST_F(FlowStoreTest, InsertGivesEmptyTextsTheirDefaults) {
  struct Case {
    const char* validation;
    const char* onTimeout;
    const char* storedValidation;
    const char* storedOnTimeout;
  };
  // The two texts are filled independently: a given STOP stays while an empty status beside it
  // becomes VALID.
  const Case cases[] = {
      {"", "", "VALID", "PAUSE"},
      {"INVALID", "", "INVALID", "PAUSE"},
      {"", "STOP", "VALID", "STOP"},
      {"VALID", "PAUSE", "VALID", "PAUSE"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives the cases ids d0 to d3, since a repeated id would make the insert fail.
    Flow f = Sample("d" + std::to_string(n++));
    f.ValidationStatus = c.validation;
    f.OnTimeout = c.onTimeout;
    ASSERT_TRUE(InsertFlow(*db_, f).ok());
    Flow got = MustFind(f.ID);
    EXPECT_EQ(got.ValidationStatus, c.storedValidation) << f.ID;
    EXPECT_EQ(got.OnTimeout, c.storedOnTimeout) << f.ID;
  }
}

TEST_F(FlowStoreTest, InsertOfAnExistingIdFailsLiveOrDeleted) {
  ASSERT_TRUE(InsertFlow(*db_, Sample("f1")).ok());
  EXPECT_FALSE(InsertFlow(*db_, Sample("f1")).ok());
  SoftDelete("f1");
  // InsertFlow does not revive a deleted row. SaveFlow does, so that is the call for bringing an
  // id back.
  EXPECT_FALSE(InsertFlow(*db_, Sample("f1")).ok());
  EXPECT_EQ(RowCount(), 1);
}

TEST_F(FlowStoreTest, MissingAndDeletedFlowsAreNotFoundAndTellThemselvesApartFromFailures) {
  auto missing = FindLiveFlow(*db_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsRecordNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "record not found");

  ASSERT_TRUE(InsertFlow(*db_, Sample("f1")).ok());
  SoftDelete("f1");
  auto deleted = FindLiveFlow(*db_, "f1");
  ASSERT_FALSE(deleted.ok());
  EXPECT_TRUE(IsRecordNotFound(deleted.error()));

  // A database failure is not "not found".
  auto st = db_->Try([](SQLite::Database& c) { c.exec("DROP TABLE flows"); });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto broken = FindLiveFlow(*db_, "f1");
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(IsRecordNotFound(broken.error())) << broken.error().Message();
}

TEST_F(FlowStoreTest, SaveOverwritesTheLiveRowAsSent) {
  ASSERT_TRUE(InsertFlow(*db_, Sample("f1")).ok());
  const Flow before = MustFind("f1");

  // Starting from the stored record carries its creation time along, so the save sends the same
  // one back.
  Flow edit = before;
  edit.Name = "Day feed";
  edit.NodesJSON = "[]";
  edit.ValidationStatus = "";  // an overwrite keeps even the empty texts
  edit.OnTimeout = "";
  edit.IsActive = true;
  edit.TimeoutSec = 0;
  ASSERT_TRUE(SaveFlow(*db_, edit).ok());

  Flow got = MustFind("f1");
  EXPECT_EQ(got.Name, "Day feed");
  EXPECT_EQ(got.NodesJSON, "[]");
  EXPECT_EQ(got.ValidationStatus, "");
  EXPECT_EQ(got.OnTimeout, "");
  EXPECT_TRUE(got.IsActive);
  EXPECT_EQ(got.TimeoutSec, 0);
  EXPECT_EQ(got.CreatedAt, before.CreatedAt);
  // Not strictly greater, because both writes may fall on the same clock reading.
  EXPECT_GE(got.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(RowCount(), 1);
}

TEST_F(FlowStoreTest, SaveWithoutCreationTimeKeepsTheStoredOne) {
  Flow f = Sample("f1");
  f.CreatedAt = *ParseJsonTime("2026-01-02T03:04:05Z");
  ASSERT_TRUE(InsertFlow(*db_, f).ok());
  Flow edit = Sample("f1");
  // A zero creation time means "not given": the save must keep the 2026 time instead of writing
  // zero over it.
  edit.CreatedAt = kZeroTime;
  ASSERT_TRUE(SaveFlow(*db_, edit).ok());
  EXPECT_EQ(MustFind("f1").CreatedAt, f.CreatedAt);
}

TEST_F(FlowStoreTest, SaveOfANewIdInsertsWithDefaults) {
  Flow f = Sample("fresh");
  f.ValidationStatus = "";
  f.OnTimeout = "";
  // With no row to overwrite, the save becomes an insert, so the empty texts turn into VALID and
  // PAUSE.
  ASSERT_TRUE(SaveFlow(*db_, f).ok());
  Flow got = MustFind("fresh");
  EXPECT_EQ(got.ValidationStatus, "VALID");
  EXPECT_EQ(got.OnTimeout, "PAUSE");
  EXPECT_FALSE(IsZeroTime(got.CreatedAt));
}

TEST_F(FlowStoreTest, SaveRevivesASoftDeletedRowButKeepsItsCreationTime) {
  Flow f = Sample("f1");
  f.CreatedAt = *ParseJsonTime("2026-01-02T03:04:05Z");
  ASSERT_TRUE(InsertFlow(*db_, f).ok());
  SoftDelete("f1");

  Flow again = Sample("f1");
  again.Name = "Back again";
  // The later time is sent to show that it is ignored: the revived row keeps its 2026 creation
  // time, while name and timeout action come from the new record.
  again.CreatedAt = *ParseJsonTime("2027-05-06T07:08:09Z");
  again.OnTimeout = "";
  ASSERT_TRUE(SaveFlow(*db_, again).ok());

  Flow got = MustFind("f1");  // live again
  EXPECT_EQ(got.Name, "Back again");
  EXPECT_EQ(got.OnTimeout, "PAUSE");  // it went in as an insert
  EXPECT_EQ(got.CreatedAt, f.CreatedAt);
  EXPECT_FALSE(got.DeletedAt.has_value());
  EXPECT_EQ(RowCount(), 1);
}

TEST_F(FlowStoreTest, SchemaHasTheColumnDefaultsAndTheDeletionIndex) {
  // Naming just the id leaves the other columns to the schema, so the values below come from the
  // table definition and not from InsertFlow.
  auto st = db_->Try([](SQLite::Database& c) { c.exec("INSERT INTO flows (id) VALUES ('bare')"); });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(Cell("validation_status", "bare"), "VALID");
  EXPECT_EQ(Cell("on_timeout", "bare"), "PAUSE");
  // Cell returns text, so the integer defaults are compared as "1" and "0".
  EXPECT_EQ(Cell("is_active", "bare"), "1");
  EXPECT_EQ(Cell("timeout_sec", "bare"), "0");
  auto idx = db_->Try([](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_flows_deleted_at'");
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(*idx, 1);
}

TEST_F(FlowStoreTest, JsonFormEmbedsTheGraphAsValues) {
  Flow f = Sample("f1");
  f.CreatedAt = *ParseJsonTime("2026-01-02T03:04:05Z");
  f.UpdatedAt = *ParseJsonTime("2026-01-03T03:04:05Z");
  json::Value v = f.ToJson();

  std::vector<std::string> keys;
  // A list keeps the order of the keys, so moving a field in the JSON form fails here.
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "mode", "nodes", "edges", "variables", "zones",
                                            "validationStatus", "isActive", "timeoutSec", "onTimeout", "createdAt",
                                            "updatedAt", "deletedAt"}));
  ASSERT_TRUE(v["nodes"].is_array());
  // Indexing into the params works because the stored text is parsed and embedded; left as a
  // string it would have no members.
  EXPECT_EQ(v["nodes"][0]["params"]["a"], 1);
  ASSERT_TRUE(v["edges"].is_array());
  EXPECT_EQ(v["edges"][0]["target"], "n2");
  ASSERT_TRUE(v["variables"].is_array());
  EXPECT_EQ(v["variables"][0]["value"], 6.5);
  ASSERT_TRUE(v["zones"].is_array());
  EXPECT_EQ(v["zones"][0]["label"], "dosing");
  EXPECT_EQ(v["isActive"], false);
  EXPECT_EQ(v["timeoutSec"], 30);
  // Parsing the text back compares the moment in time and leaves its exact spelling open.
  EXPECT_EQ(*ParseJsonTime(v["createdAt"].get<std::string>()), f.CreatedAt);
  EXPECT_TRUE(v["deletedAt"].is_null());

  f.DeletedAt = f.UpdatedAt;
  EXPECT_EQ(*ParseJsonTime(f.ToJson()["deletedAt"].get<std::string>()), f.UpdatedAt);
}

TEST_F(FlowStoreTest, JsonColumnsWithoutJsonShowNull) {
  // Text that fails to parse shows as null instead of raising an error, and the text "null" parses
  // to the same result. An empty object is kept although zones normally hold an array, so the kind
  // of value is not checked here.
  const struct {
    const char* text;
    bool isNull;
  } cases[] = {{"", true}, {"not json", true}, {"null", true}, {"[]", false}, {"{}", false}};
  for (const auto& c : cases) {
    Flow f;
    f.ZonesJSON = c.text;
    EXPECT_EQ(f.ToJson()["zones"].is_null(), c.isNull) << c.text;
  }
}

}  // namespace
}  // namespace vm::db
