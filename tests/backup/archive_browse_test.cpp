/*
 * Exercises browsing, trimming and deleting the per-label archive files that an export writes.
 * Most tests add traces to the live database, export a label and then call the archive operations;
 * where an export cannot produce the wanted state, they open the archive file and change it with
 * SQL. Times are stored as text with their offset and bounds are compared as text, which decides
 * what a partial date includes. Counts and statistics are kept as text in the archive's metadata.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backup/archive_fixture.h"
#include "core/json.h"

namespace vm::backup {
namespace {

using ArchiveBrowse = ArchiveTest;

// WriteJson appends to the string it is given, so it starts from an empty one here.
std::string PointsJson(const ArchiveInspection& data) {
  std::string out;
  data.WriteJson(out);
  return out;
}

TEST_F(ArchiveBrowse, PointsCarryTheirTimesInRfc3339AndLeaveOutWhatIsAbsent) {
  AddDevice("dev-ph", "pH", "SENSOR", "ph1", "ph");
  json::Value withRaw = Reading("dev-ph", "ph1", 6.1);
  // A raw value of 0 is chosen on purpose: it has to appear as "raw":0, since absence and zero are
  // different things in the answer.
  withRaw["outputs"]["reading_raw"] = {{"val", 0}, {"unit", "adc"}};
  AddTrace(withRaw, At(2025, 5, 1, 14, 5, 9, 3h, 250ms), 3h);
  AddTrace(json::Value{{"status", "error"}, {"error", "no reply"}, {"inputs", {{"analyticsLabel", "ph1"}}}},
           At(2025, 5, 1, 14, 6, 0));
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());

  auto data = Archives().GetDeviceArchivePoints("ph1", 0, "", "");
  ASSERT_TRUE(data.ok()) << data.error().Message();
  const std::string text = PointsJson(*data);
  // The exact text fixes three rules at once: the recorded offset is kept, 250 ms is written as
  // .25 without the trailing zero, and the failed reading has no "v", "raw" or "u" member at all.
  EXPECT_NE(
      text.find(R"("points":[{"id":1,"t":"2025-05-01T14:05:09.25+03:00","v":6.1,"raw":0,"u":"adc","status":"success"},)"
                R"({"id":2,"t":"2025-05-01T14:06:00Z","status":"error","error":"no reply"}]})"),
      std::string::npos)
      << text;
  const json::Value v = json::Parse(text);
  EXPECT_EQ(v["metadata"]["analytics_label"], "ph1");
  // Metadata values are strings, counts included.
  EXPECT_EQ(v["metadata"]["archive_records_count"], "2");

  // Nothing between the bounds: "points" is null. A bound that reads as a number is text all the same.
  for (const char* from : {"2026", "2026-01-01", "3e3"}) {
    // All three bounds sort after the stored texts that begin with "2025-05-01": "2026" differs at
    // the fourth character and "3e3" at the first.
    auto none = Archives().GetDeviceArchivePoints("ph1", 0, from, "");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(json::Parse(PointsJson(*none))["points"].is_null()) << from;
  }
}

TEST_F(ArchiveBrowse, AReadAnswersTheEarliestFiftyThousand) {
  AddReadings("ph1", 10);
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  {
    // 60,000 older points, as years of exports leave them; the read sees 70,000.
    SQLite::Database a = OpenArchiveFile("ph1");
    // The ids start at 1000000 to keep clear of those the export gave out. The times are built in
    // the stored form, one second apart with an offset at the end, so they sort properly among the
    // exported rows, and sensor_val equals the position in time.
    a.exec(
        "INSERT INTO raw_traces (id, timestamp, event_type, sensor_val, status) "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59999) "
        "SELECT 1000000 + i, strftime('%Y-%m-%d %H:%M:%S', '2024-01-01', '+' || i || ' seconds') || '+00:00', "
        "'BLOCK_END', i, 'success' FROM n");
  }
  // 0 stands for no wish and 50001 is just over the cap; both give 50,000 points.
  for (int limit : {0, 50001}) {
    auto data = Archives().GetDeviceArchivePoints("ph1", limit, "", "");
    ASSERT_TRUE(data.ok()) << data.error().Message();
    ASSERT_EQ(data->Points.size(), 50000u) << limit;
    EXPECT_EQ(data->Points.front().Timestamp, "2024-01-01T00:00:00Z");
    // The inserted values count up from 0, so the 50,000th earliest point holds 49999. A cut made
    // from the newest end would give another value.
    EXPECT_EQ(*data->Points.back().SensorVal, 49999);
  }
  auto few = Archives().GetDeviceArchivePoints("ph1", 10, "2025-05-01 00:00:05", "");
  ASSERT_TRUE(few.ok());
  // The bound leaves five of the ten readings, so the limit of 10 has nothing to cut, and the
  // older inserted rows are left out as well.
  ASSERT_EQ(few->Points.size(), 5u);
  EXPECT_EQ(*few->Points.front().SensorVal, 5);
}

TEST_F(ArchiveBrowse, AReadWritesTheStatisticsOnlyWhenTheyAreMissing) {
  AddTrace(Reading("dev-ph", "ph1", 6.1), At(2025, 5, 1, 10, 0, 0));
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  {
    // An archive made by a writer that left the statistics out, with a metadata row without value.
    SQLite::Database a = OpenArchiveFile("ph1");
    a.exec(
        "DELETE FROM metadata WHERE key IN ('min_val', 'max_val', 'avg_val', 'primary_metric');"
        "INSERT INTO metadata (key, value) VALUES ('note', NULL)");
  }
  // SQLite raises the change counter in the file header when it changes the database, so comparing
  // it shows whether a read wrote anything.
  const uint32_t before = ChangeCounter(ArchiveFile("ph1"));
  auto first = Archives().GetDeviceArchivePoints("ph1", 0, "", "");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Metadata.at("min_val"), "6.10");
  EXPECT_EQ(first->Metadata.at("primary_metric"), "sensor_val");
  // A metadata row whose value is NULL is left out of the map instead of appearing as an empty
  // text.
  EXPECT_EQ(first->Metadata.count("note"), 0u);
  const uint32_t after = ChangeCounter(ArchiveFile("ph1"));
  EXPECT_GT(after, before);
  ASSERT_TRUE(Archives().GetDeviceArchivePoints("ph1", 0, "", "").ok());
  // With the statistics back in place, a second read must leave the file untouched.
  EXPECT_EQ(ChangeCounter(ArchiveFile("ph1")), after);
}

TEST_F(ArchiveBrowse, TheBrowsingOperationsNeedAnArchive) {
  EXPECT_EQ(Archives().GetDeviceArchivePoints("none", 0, "", "").error().Message(),
            "archive file not found for label: none");
  EXPECT_EQ(Archives().DeleteArchivePoints("none", {}, "", "").error().Message(),
            "archive file not found for label: none");
  // Deleting a missing archive succeeds, because the wanted state is already there, while reading
  // or trimming one is an error.
  EXPECT_TRUE(Archives().DeleteDeviceArchive("none").ok());
  EXPECT_EQ(Archives().GetDeviceArchivePoints("", 0, "", "").error().Message(), "analyticsLabel is required");
  // The label becomes part of a file name, so one with a path separator is refused before any file
  // is looked for.
  EXPECT_TRUE(Archives().GetDeviceArchivePoints("a/b", 0, "", "").error().HasPrefix("archive label "));
  EXPECT_TRUE(Archives().DeleteDeviceArchive("../x").error().HasPrefix("archive label "));

  // A file that is no archive fails at its first query.
  testsupport::WriteFile(ArchiveFile("junk"), std::string(2048, 'j'));
  EXPECT_TRUE(Archives().GetDeviceArchivePoints("junk", 0, "", "").error().HasPrefix("failed to query points: "));
}

TEST_F(ArchiveBrowse, DeletingPointsByIdsAndBounds) {
  // Points at midnight of 30 April to 2 May, at +02:00.
  for (int d = 0; d < 3; ++d) AddTrace(Reading("dev-ph", "ph1", d), At(2025, 4, 30, 0, 0, 0, 2h) + 24h * d, 2h);
  AddTrace(Reading("dev-ph", "ph1", 9), At(2025, 5, 1, 12, 0, 0, 2h), 2h);
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  // Opens the file anew on each call, so it sees what the operations have committed and holds no
  // connection open while they run.
  auto texts = [&] {
    std::vector<std::string> out;
    SQLite::Database a = OpenArchiveFile("ph1");
    SQLite::Statement q(a, "SELECT timestamp FROM raw_traces ORDER BY timestamp");
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  };

  // A bare date as "to" keeps every point of that day: they sort after it.
  auto meta = Archives().DeleteArchivePoints("ph1", {}, "", "2025-05-01");
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(texts(), (std::vector<std::string>{"2025-05-01 00:00:00+02:00", "2025-05-01 12:00:00+02:00",
                                               "2025-05-02 00:00:00+02:00"}));
  EXPECT_EQ(meta->at("archive_records_count"), "3");

  // Ids not in the archive change nothing; {} deletes nothing and answers the metadata.
  ASSERT_TRUE(Archives().DeleteArchivePoints("ph1", {999, 1000}, "", "").ok());
  auto unchanged = Archives().DeleteArchivePoints("ph1", {}, "", "");
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged->at("archive_records_count"), "3");

  // A bound with "T" sorts after every stored time of its date.
  ASSERT_TRUE(Archives().DeleteArchivePoints("ph1", {}, "2025-05-01T00:00:00", "").ok());
  // The space (0x20) in a stored time sorts before "T" (0x54), so both points of 1 May lie before
  // the bound and just the one of 2 May goes.
  EXPECT_EQ(texts(), (std::vector<std::string>{"2025-05-01 00:00:00+02:00", "2025-05-01 12:00:00+02:00"}));

  // A bound that reads as a number deletes by text too: nothing is at or after "2026".
  ASSERT_TRUE(Archives().DeleteArchivePoints("ph1", {}, "2026", "").ok());
  EXPECT_EQ(texts().size(), 2u);

  // Both bounds, and ids with them, in one go.
  ASSERT_TRUE(Archives().DeleteArchivePoints("ph1", {2}, "2025-05-01 12", "2025-05-01 13").ok());
  // Ids and range add up rather than narrow each other. Id 2 is the midnight point, outside the
  // range, and the noon point is caught by the range, since "2025-05-01 12:00:00+02:00" sorts
  // between "2025-05-01 12" and "2025-05-01 13".
  EXPECT_TRUE(texts().empty());
  const auto after = Meta("ph1");
  EXPECT_EQ(after.at("archive_records_count"), "0");
  // The statistics of the last refresh that saw points.
  EXPECT_EQ(after.at("archive_first_seen"), "2025-05-01 00:00:00+02:00");
  // The last refresh with points saw the values 1 and 9, so the minimum stays 1.00 although the
  // archive is now empty.
  EXPECT_EQ(after.at("min_val"), "1.00");
}

TEST_F(ArchiveBrowse, ManyPickedPointsGoInOneDeletion) {
  AddTraces(
      3000, [](int i) { return Reading("dev-ph", "ph1", i); }, At(2025, 5, 1, 0, 0, 0), 1s);
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  std::vector<int64_t> ids;
  // Picks the first 2500 of the 3000 exported ids, which must leave exactly 500.
  for (int64_t id = 1; id <= 2500; ++id) ids.push_back(id);
  auto meta = Archives().DeleteArchivePoints("ph1", ids, "", "");
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->at("archive_records_count"), "500");
}

TEST_F(ArchiveBrowse, AFailedDeletionChangesNothing) {
  AddTrace(Reading("dev-ph", "ph1", 1), At(2025, 5, 1, 0, 0, 0));
  AddTrace(Reading("dev-ph", "ph1", 2), At(2025, 5, 2, 0, 0, 0));
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  {
    // A trigger that refuses deletions of the later rows makes the range step fail.
    SQLite::Database a = OpenArchiveFile("ph1");
    // The condition spares the row of 1 May, so deleting id 1 is not what fails.
    a.exec(
        "CREATE TRIGGER keep BEFORE DELETE ON raw_traces WHEN old.timestamp > '2025-05-01 12' "
        "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  }
  auto r = Archives().DeleteArchivePoints("ph1", {1}, "2025-05-01 12", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to delete points from range: kept");
  // Both rows are still there, so the deletion by id did not outlive the failed range: the two
  // steps succeed or fail together.
  EXPECT_EQ(Count("ph1"), 2);
}

TEST_F(ArchiveBrowse, DeletingAnArchiveTwiceSucceedsTwice) {
  AddTrace(Reading("dev-ph", "ph1", 1), At(2025, 5, 1, 0, 0, 0));
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  EXPECT_TRUE(Archives().DeleteDeviceArchive("ph1").ok());
  EXPECT_FALSE(std::filesystem::exists(ArchiveFile("ph1")));
  EXPECT_TRUE(Archives().DeleteDeviceArchive("ph1").ok());
  // Moving the fixture's clock makes the new file distinguishable: created_at must show the later
  // time, not one carried over from the deleted archive.
  now_ += 1h;
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  EXPECT_EQ(Meta("ph1").at("created_at"), "2025-05-02T09:00:00Z");
}

TEST_F(ArchiveBrowse, TheDeviceList) {
  AddDevice("d-ph", "pH probe", "SENSOR", "ph1", "ph", "PH-1");
  AddDevice("d-ph2", "Second pH", "sensor", "ph1");  // the same label: one entry, the later wins
  AddDevice("d-pump", "", "actuator", "", "pump");   // no label: listed under its id
  AddDevice("d-relay", "Relay", "RELAY", "r1");      // not a sensor or actuator
  AddTrace(Reading("d-ph", "ph1", 6.1), At(2025, 5, 1, 10, 0, 0, 2h), 2h);
  AddTrace(Reading("d-ph", "ph1", 6.2), At(2025, 5, 1, 11, 0, 0, 2h), 2h);
  // A label known only from trace rows (its device deleted), and one with a device type of its own.
  AddTrace(json::Value{{"inputs", {{"analyticsLabel", "old"}, {"deviceName", "Old probe"}, {"resourceRole", "ec"}}}},
           At(2025, 4, 1, 0, 0, 0));
  AddTrace(json::Value{{"inputs", {{"deviceId", "gone-valve"}, {"deviceType", "actuator"}}}}, At(2025, 4, 2, 0, 0, 0));
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  ASSERT_TRUE(Archives().ExportDevice("d-pump").ok());
  // Leaves the live table and the archive overlapping but different: 6.1 is just in the archive,
  // 6.2 is in both, and 6.3, added next, is just live.
  ASSERT_TRUE(db_->Exec("DELETE FROM execution_traces WHERE analytics_label = 'ph1' AND sensor_val = 6.1").ok());
  AddTrace(Reading("d-ph", "ph1", 6.3), At(2025, 5, 1, 12, 0, 0, 2h), 2h);

  std::string out = "[";
  const auto list = Archives().ListDevices();
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    list[i].WriteJson(out);
  }
  out += "]";
  json::Value v = json::Parse(out);
  // Four labels remain: the two pH devices share one and the relay is left out, while "old" and
  // "gone-valve" are found through their traces alone.
  ASSERT_EQ(v.size(), 4u) << out;
  std::vector<std::string> order;
  for (const auto& e : v) order.push_back(e["analyticsLabel"].get<std::string>());
  // By name lower-cased: "d-pump" (named after its id), "gone-valve", "Old probe", "Second pH".
  EXPECT_EQ(order, (std::vector<std::string>{"d-pump", "gone-valve", "old", "ph1"}));

  const json::Value& pump = v[0];
  EXPECT_EQ(pump["deviceName"], "d-pump");
  EXPECT_EQ(pump["deviceType"], "ACTUATOR");
  EXPECT_EQ(pump["liveRecordsCount"], 0);
  EXPECT_EQ(pump["alreadyArchived"], true);
  EXPECT_FALSE(pump.contains("archiveRecordsCount"));  // an empty archive
  EXPECT_TRUE(pump.contains("archivedAt"));
  EXPECT_GT(pump["archiveSizeBytes"].get<double>(), 0);

  const json::Value& valve = v[1];
  EXPECT_EQ(valve["deviceType"], "ACTUATOR");
  EXPECT_EQ(valve["modelId"], "");
  EXPECT_EQ(valve["alreadyArchived"], false);
  EXPECT_EQ(valve["firstSeen"], "2025-04-02T00:00:00Z");

  const json::Value& old = v[2];
  EXPECT_EQ(old["deviceName"], "Old probe");
  // This trace names no device type, and the entry then counts as a sensor.
  EXPECT_EQ(old["deviceType"], "SENSOR");
  EXPECT_EQ(old["resourceRole"], "ec");
  EXPECT_EQ(old["modelId"], "");

  const json::Value& ph = v[3];
  EXPECT_EQ(ph["deviceName"], "Second pH");
  EXPECT_EQ(ph["liveRecordsCount"], 2);
  EXPECT_EQ(ph["archiveRecordsCount"], 2);
  // The total is 2 and not 4: the live and archived counts are not added up, as a reading can be
  // in both places.
  EXPECT_EQ(ph["recordsCount"], 2);
  EXPECT_EQ(ph["liveFirstSeen"], "2025-05-01T11:00:00+02:00");
  EXPECT_EQ(ph["archiveFirstSeen"], "2025-05-01T10:00:00+02:00");
  // The overall span takes the earlier start and the later end of the two sources: 10:00 comes
  // from the archive and 12:00 from the live table.
  EXPECT_EQ(ph["firstSeen"], "2025-05-01T10:00:00+02:00");
  EXPECT_EQ(ph["lastSeen"], "2025-05-01T12:00:00+02:00");
  EXPECT_EQ(ph["archiveLastSeen"], "2025-05-01T11:00:00+02:00");
  EXPECT_EQ(ph["alreadyArchived"], true);
  // Members in their order.
  std::string phText;
  list[3].WriteJson(phText);
  size_t at = 0;
  for (const char* key :
       {"analyticsLabel", "deviceName", "deviceType", "resourceRole", "modelId", "liveRecordsCount",
        "archiveRecordsCount", "recordsCount", "liveFirstSeen", "liveLastSeen", "archiveFirstSeen", "archiveLastSeen",
        "firstSeen", "lastSeen", "alreadyArchived", "archivedAt", "archiveSizeBytes"}) {
    // Each search starts where the previous key was found, so a member written too early is missed
    // and fails the test. The quotes and the colon keep a key from matching inside a longer one or
    // a value.
    const size_t found = phText.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << phText;
    at = found;
  }
}

}  // namespace
}  // namespace vm::backup
