// The notification records over a migrated database file: their tables and unique indexes, their
// JSON forms (a provider's configuration never in them), the channel's links and the rule's
// channel, and the multi-step changes that keep them consistent.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/db_fixture.h"
#include "db/notification_store.h"
#include "db/record_helpers.h"

namespace vm::db {
namespace {

// The Add helpers make a new id, insert through the store and return the record as the insert left
// it. Their checks are EXPECTs, so a failed insert is recorded but the test carries on.
class NotificationStoreTest : public MigratedDbTest {
 protected:
  // The configuration text starts with "sealed-", a mark that the JSON test can search for to
  // prove that it never gets out.
  NotificationProvider AddProvider(const std::string& name, const std::string& type = "telegram", bool enabled = true) {
    NotificationProvider p{
        .ID = NewRecordId(), .Name = name, .Type = type, .ConfigEncrypted = "sealed-" + name, .IsEnabled = enabled};
    EXPECT_TRUE(InsertNotificationProvider(*db_, p).ok());
    return p;
  }
  // The links are passed as ids beside the record. The insert resolves them and fills the record's
  // own provider list, which the returned copy carries.
  NotificationChannel AddChannel(const std::string& name, const std::vector<std::string>& providers) {
    NotificationChannel c{.ID = NewRecordId(), .Name = name, .Description = "about " + name};
    Status st = InsertNotificationChannel(*db_, c, providers);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return c;
  }
  // The channel id is passed on unchecked, so a rule can be given one that matches no channel.
  NotificationRule AddRule(const std::string& event, std::optional<std::string> channel) {
    NotificationRule r{.ID = NewRecordId(), .Event = event, .ChannelID = std::move(channel), .Template = "{{ msg }}"};
    Status st = InsertNotificationRule(*db_, r);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return r;
  }
  // An absent list means that the providers were not loaded. This gives an empty set for that and
  // for a loaded but empty list, so tests that care about the difference look at the list itself.
  std::set<std::string> ProviderIds(const NotificationChannel& c) {
    std::set<std::string> ids;
    if (c.Providers)
      for (const auto& p : *c.Providers) ids.insert(p.ID);
    return ids;
  }
  // Reads one integer, which may be a count or a flag column. An SQL error is recorded as a
  // failure and gives -1, a value that no count can have.
  int64_t Count(const std::string& sql) {
    auto n = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }
};

// Keeps the order in which the members are stored, so the comparisons fix their order as well as
// their names.
std::vector<std::string> MemberKeys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, x] : v.items()) out.push_back(k);
  return out;
}

TEST_F(NotificationStoreTest, TablesCarryTheirKeysUniqueIndexesAndDefaults) {
  for (const char* t : {"notification_providers", "notification_channels", "channel_providers", "notification_rules"})
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '") + t + "'"), 1)
        << t;
  // An index of the right name could still be an ordinary one, so the stored SQL is checked for
  // UNIQUE too.
  for (const char* i :
       {"idx_notification_providers_name", "idx_notification_channels_name", "idx_notification_rules_event"})
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '") + i +
                    "' AND sql LIKE 'CREATE UNIQUE INDEX%'"),
              1)
        << i;
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name = 'idx_notification_providers_deleted_at'"), 1);
  // Rows written without the flags take the declared defaults.
  ASSERT_TRUE(db_->Try([](SQLite::Database& c) {
                   // Plain SQL is used because it can leave the flag columns out, and the declared
                   // defaults apply only then.
                   c.exec("INSERT INTO notification_providers (id, name, type) VALUES ('p', 'P', 'telegram')");
                   c.exec("INSERT INTO notification_channels (id, name) VALUES ('c', 'C')");
                   c.exec("INSERT INTO notification_rules (id, event) VALUES ('r', 'PROGRAM_START')");
                   c.exec("INSERT INTO channel_providers VALUES ('c', 'p')");
                 })
                  .ok());
  // The tables have one row each, so no condition is needed. The defaults differ: a provider
  // starts enabled, while a rule starts disabled.
  EXPECT_EQ(Count("SELECT is_enabled FROM notification_providers"), 1);
  EXPECT_EQ(Count("SELECT is_system FROM notification_channels"), 0);
  EXPECT_EQ(Count("SELECT is_enabled FROM notification_rules"), 0);
  // The pair is the link's key: a second identical link is refused.
  EXPECT_FALSE(db_->Try([](SQLite::Database& c) { c.exec("INSERT INTO channel_providers VALUES ('c', 'p')"); }).ok());
}

TEST_F(NotificationStoreTest, JsonFormsLeaveOutTheConfigurationAndUnloadedRelations) {
  const NotificationProvider p = AddProvider("Bot");
  auto read = FindNotificationProvider(*db_, p.ID);
  ASSERT_TRUE(read.ok());
  // Shows that the configuration was stored and read back, so its absence from the JSON below is
  // the work of ToJson and not of an empty field.
  EXPECT_EQ(read->ConfigEncrypted, "sealed-Bot");
  const json::Value pj = read->ToJson();
  EXPECT_EQ(MemberKeys(pj), (std::vector<std::string>{"id", "name", "type", "isEnabled", "createdAt", "updatedAt"}));
  EXPECT_EQ(json::Dump(pj).find("sealed"), std::string::npos);

  const NotificationChannel empty = AddChannel("Nobody", {});
  auto loaded = FindNotificationChannel(*db_, empty.ID);
  ASSERT_TRUE(loaded.ok());
  // An empty array means that the providers were loaded and there are none. A list that was not
  // loaded appears as null, as with the rule's channel further down.
  EXPECT_EQ(loaded->ToJson()["providers"], json::Value::array());  // loaded, none
  EXPECT_EQ(MemberKeys(loaded->ToJson()),
            (std::vector<std::string>{"id", "name", "description", "isSystem", "createdAt", "updatedAt", "providers"}));

  // The three rules cover the possible states of the link: no channel id, an id that matches
  // nothing, and an id of a stored channel.
  AddRule("PROGRAM_START", std::nullopt);
  AddRule("PROGRAM_STOP", std::string("no-such-channel"));
  AddRule("DEVICE_OFFLINE", empty.ID);
  auto rules = ListNotificationRules(*db_);
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 3u);
  // Picks the expectations by event name, so the test does not depend on the order in which the
  // rules are listed.
  for (const auto& r : *rules) {
    const json::Value j = r.ToJson();
    if (r.Event == "PROGRAM_START") {
      // The id member is present even without a value, as null, while the channel object is left
      // out entirely.
      EXPECT_TRUE(j["channelId"].is_null());
      EXPECT_FALSE(j.contains("channel"));
    } else if (r.Event == "PROGRAM_STOP") {
      // An id without a matching channel is still shown as stored, and listing the rules does not
      // fail because of it.
      EXPECT_EQ(j["channelId"], "no-such-channel");
      EXPECT_FALSE(j.contains("channel"));
    } else {
      // Asserted first because the lines below read into this object and need it to exist.
      ASSERT_TRUE(j.contains("channel")) << json::Dump(j);
      EXPECT_EQ(j["channel"]["name"], "Nobody");
      EXPECT_TRUE(j["channel"]["providers"].is_null());  // a rule's channel comes without providers
      EXPECT_EQ(MemberKeys(j), (std::vector<std::string>{"id", "event", "channelId", "channel", "isEnabled", "template",
                                                         "createdAt", "updatedAt"}));
    }
  }
}

TEST_F(NotificationStoreTest, NamesAndEventsAreUniqueAndAFailedInsertStoresNothing) {
  AddProvider("Bot");
  // Has a fresh id, so the name is the one thing that can clash with the stored provider.
  NotificationProvider again{.ID = NewRecordId(), .Name = "Bot", .Type = "email"};
  Status st = InsertNotificationProvider(*db_, again);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("UNIQUE constraint failed: notification_providers.name"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(Count("SELECT count(*) FROM notification_providers"), 1);

  const NotificationProvider p = AddProvider("Other");
  AddChannel("Alerts", {});
  NotificationChannel twin{.ID = NewRecordId(), .Name = "Alerts"};
  // The provider exists, so its link would have been valid. Finding no link afterwards shows that
  // channel and links are stored together or not at all.
  ASSERT_FALSE(InsertNotificationChannel(*db_, twin, {p.ID}).ok());
  EXPECT_EQ(Count("SELECT count(*) FROM notification_channels"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM channel_providers"), 0);  // the links went with the refused channel

  AddRule("SYSTEM_STARTUP", std::nullopt);
  // The id is new here too, which leaves the event as the cause of the refusal: an event can have
  // one rule at most.
  NotificationRule second{.ID = NewRecordId(), .Event = "SYSTEM_STARTUP"};
  EXPECT_FALSE(InsertNotificationRule(*db_, second).ok());
}

TEST_F(NotificationStoreTest, EnabledProvidersOfATypeAndUpdatesByColumn) {
  // The two other providers each miss one condition: "Off" has the right type but is disabled, and
  // "Mail" is enabled but of another type. A filter that ignored either condition would return two
  // rows.
  const NotificationProvider on = AddProvider("On");
  const NotificationProvider off = AddProvider("Off", "telegram", false);
  AddProvider("Mail", "email");
  auto stored = FindNotificationProvider(*db_, off.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->IsEnabled);  // false is stored as given, whatever the column's default

  auto telegram = ListEnabledNotificationProviders(*db_, "telegram");
  ASSERT_TRUE(telegram.ok());
  ASSERT_EQ(telegram->size(), 1u);
  EXPECT_EQ(telegram->front().ID, on.ID);

  // Fields left out of the change keep their stored values, so the name is still "Off" after the
  // flag and the configuration have been replaced.
  ASSERT_TRUE(UpdateNotificationProvider(*db_, off.ID, {.IsEnabled = true, .ConfigEncrypted = "resealed"}).ok());
  stored = FindNotificationProvider(*db_, off.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->IsEnabled);
  EXPECT_EQ(stored->Name, "Off");
  EXPECT_EQ(stored->ConfigEncrypted, "resealed");
  // Not a strict comparison, because the insert and the update may fall within the same tick of
  // the stored time.
  EXPECT_GE(stored->UpdatedAt, off.UpdatedAt);
  EXPECT_TRUE(UpdateNotificationProvider(*db_, "unknown", {.Name = "x"}).ok());  // no row, no error

  EXPECT_FALSE(FindNotificationProvider(*db_, "unknown").ok());
  EXPECT_TRUE(IsRecordNotFound(FindNotificationProvider(*db_, "unknown").error()));
}

TEST_F(NotificationStoreTest, ChannelLinksFollowUpdatesAndDeletions) {
  const NotificationProvider a = AddProvider("A");
  const NotificationProvider b = AddProvider("B");
  const NotificationProvider c = AddProvider("C");
  NotificationChannel ch = AddChannel("Alerts", {a.ID, b.ID, "unknown", a.ID});
  EXPECT_EQ(ProviderIds(ch), (std::set<std::string>{a.ID, b.ID}));  // unknown ids skipped, each linked once

  // The given ids replace the whole set of links and are not added to it: from A and B to B and C,
  // A is dropped, B stays and C is new.
  ASSERT_TRUE(UpdateNotificationChannel(*db_, ch.ID, "Renamed", {b.ID, c.ID}).ok());
  auto read = FindNotificationChannel(*db_, ch.ID);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Name, "Renamed");
  EXPECT_EQ(read->Description, "about Alerts");  // an update never changes it
  EXPECT_EQ(ProviderIds(*read), (std::set<std::string>{b.ID, c.ID}));

  // A list of unknown ids alone is no error. It leaves the channel with no links, just as an empty
  // list would.
  ASSERT_TRUE(UpdateNotificationChannel(*db_, ch.ID, "Renamed", {"nobody"}).ok());
  read = FindNotificationChannel(*db_, ch.ID);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->Providers->empty());
  // An unknown channel is reported as not found, whereas the update of an unknown provider
  // succeeds without doing anything.
  EXPECT_TRUE(IsRecordNotFound(UpdateNotificationChannel(*db_, "unknown", "x", {}).error()));

  // A deleted provider leaves its channels in place without it.
  ASSERT_TRUE(UpdateNotificationChannel(*db_, ch.ID, "Renamed", {a.ID, b.ID}).ok());
  // The channel had A and B before this, so one link has to remain. A leftover link to A would
  // show in the count below even if the loaded list hid it.
  ASSERT_TRUE(DeleteNotificationProvider(*db_, a.ID).ok());
  auto all = ListNotificationChannels(*db_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(ProviderIds(all->front()), (std::set<std::string>{b.ID}));
  EXPECT_EQ(Count("SELECT count(*) FROM channel_providers"), 1);
  EXPECT_TRUE(DeleteNotificationProvider(*db_, "unknown").ok());

  // A deleted channel leaves its rules in place with no channel.
  AddRule("DEVICE_OFFLINE", ch.ID);
  // The rule is read again by its event, which proves that it outlived the channel and that its
  // stored channel id was cleared.
  ASSERT_TRUE(DeleteNotificationChannel(*db_, ch.ID).ok());
  auto rule = FindNotificationRuleByEvent(*db_, "DEVICE_OFFLINE");
  ASSERT_TRUE(rule.ok());
  EXPECT_FALSE(rule->ChannelID.has_value());
  // The link to B goes with the channel, although provider B itself was not deleted.
  EXPECT_EQ(Count("SELECT count(*) FROM channel_providers"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM notification_channels"), 0);
}

TEST_F(NotificationStoreTest, RuleUpdatesStoreExactlyWhatIsGiven) {
  const NotificationChannel ch = AddChannel("Alerts", {});
  NotificationRule r = AddRule("PROGRAM_STOP", ch.ID);
  const std::string id = r.ID;
  // Carries neither id nor event. The update takes the id from its argument and fills this record
  // from the stored row, which the checks below read without another lookup.
  NotificationRule change{.ChannelID = std::nullopt, .IsEnabled = false, .Template = ""};
  ASSERT_TRUE(UpdateNotificationRule(*db_, id, change).ok());
  EXPECT_EQ(change.ID, id);
  EXPECT_EQ(change.Event, "PROGRAM_STOP");
  // A missing channel and a false flag are values to store here, not signs to keep the old ones.
  // This differs from a provider's update, where a field left out stays unchanged.
  EXPECT_FALSE(change.ChannelID.has_value());
  EXPECT_FALSE(change.IsEnabled);
  EXPECT_EQ(change.Template, "");
  // The record had no creation time of its own, so a match shows that it came from the stored row
  // and that the update did not renew it.
  EXPECT_EQ(change.CreatedAt, r.CreatedAt);
  NotificationRule missing;
  EXPECT_TRUE(IsRecordNotFound(UpdateNotificationRule(*db_, "unknown", missing).error()));
  EXPECT_TRUE(IsRecordNotFound(FindNotificationRuleByEvent(*db_, "PROGRAM_START").error()));
}

}  // namespace
}  // namespace vm::db
