/*
 * Keeps program templates in the database, with their windows folded into a JSON configuration
 * text. Reads for callers pass through Unpack, which fills the window list from that text, and
 * then ApplyStats, which adds the run figures; creating, copying or changing windows passes
 * through Pack, which writes the list back. Unreadable statistics or a failed name count do not
 * stop an operation, while a failed write is returned, apart from the rename before a delete.
 * Stored times are read by trying a table of layouts in turn.
 */
#include "scheduling/template_service.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include "db/database.h"
#include "db/record_helpers.h"

namespace vm::scheduling {
namespace {

// ---- stored times --------------------------------------------------------------------------

enum class Zone { None, Numeric, ZOrNumeric };

struct Layout {
  char separator;  // between date and time
  bool fraction;   // fractional seconds may follow the seconds
  Zone zone;
};

// Tried in this order; the first that reads the text with a year after 1970 wins.
constexpr Layout kLayouts[] = {
    {'T', true, Zone::ZOrNumeric}, {'T', false, Zone::ZOrNumeric}, {' ', true, Zone::Numeric},
    {' ', true, Zone::ZOrNumeric}, {' ', false, Zone::Numeric},    {' ', true, Zone::None},
    {' ', false, Zone::None},      {'T', false, Zone::None},
};

// Reads left to right; Take and Digits leave the position alone when they fail. Fraction may have
// moved before it fails, which has no effect because ReadLayout then gives up and the next layout
// starts with a new Cursor.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool Done() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  // Exactly `n` decimal digits.
  bool Digits(int n, int& out) {
    // i_ never passes the end, so the unsigned subtraction cannot wrap.
    if (s_.size() - i_ < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  // One to nine digits after the decimal point, as nanoseconds.
  bool Fraction(int64_t& nanos) {
    int64_t v = 0;
    int n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (++n > 9) return false;
      v = v * 10 + (s_[i_++] - '0');
    }
    if (n == 0) return false;
    // Pads to nine digits: "25" has n = 2, so seven more factors of ten make 250000000 ns. A tenth
    // digit is refused above, not rounded.
    for (int k = n; k < 9; ++k) v *= 10;
    nanos = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<db::Time> ReadLayout(std::string_view text, const Layout& l) {
  Cursor c(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.Digits(4, year) || !c.Take('-') || !c.Digits(2, month) || !c.Take('-') || !c.Digits(2, day)) return {};
  if (!c.Take(l.separator)) return {};
  if (!c.Digits(2, hour) || !c.Take(':') || !c.Digits(2, minute) || !c.Take(':') || !c.Digits(2, second)) return {};
  int64_t nanos = 0;
  // The fraction may be absent, but a point without digits after it fails the layout.
  if (l.fraction && c.Take('.') && !c.Fraction(nanos)) return {};
  int offsetSeconds = 0;
  if (l.zone == Zone::ZOrNumeric && c.Take('Z')) {
    // UTC
  } else if (l.zone != Zone::None) {
    int sign = 0;
    if (c.Take('+')) {
      sign = 1;
    } else if (c.Take('-')) {
      sign = -1;
    } else {
      return {};
    }
    int oh = 0, om = 0;
    if (!c.Digits(2, oh) || !c.Take(':') || !c.Digits(2, om) || oh > 23 || om > 59) return {};
    // Positive means ahead of UTC: +02:00 gives 7200, and subtracting it below turns 12:00 local
    // into 10:00 UTC.
    offsetSeconds = sign * (oh * 3600 + om * 60);
  }
  // Leftover text fails the layout, which keeps a time with an offset from being read by a layout
  // without a zone.
  if (!c.Done()) return {};
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Until here the date and clock fields were checked for digits only. ok() refuses days such as
  // February 30, and a leap second written as 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return {};
  // Tests the year as written, before the offset is applied.
  if (year <= 1970) return {};
  const auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  return time_point_cast<db::Time::duration>(local - seconds(offsetSeconds) + nanoseconds(nanos));
}

// ---- the deep copy ---------------------------------------------------------------------------

db::TemplateSlot CopyWindowWithNewIds(const db::TemplateSlot& source) {
  db::TemplateSlot w = source;
  w.ID = db::NewRecordId();
  // Old trigger id to new, for this window's own triggers only.
  std::map<std::string, std::string> renamed;
  // Triggers come first: the fallback references below can be translated only once the map is
  // complete.
  for (auto& t : w.Triggers) {
    std::string fresh = db::NewRecordId();
    renamed[t.ID] = fresh;
    t.ID = std::move(fresh);
    for (auto& g : t.ConditionGroups) g.ID = db::NewRecordId();
  }
  const auto follow = [&](const std::string& id) {
    auto it = renamed.find(id);
    // An id missing from the map belongs to no trigger of this window and is returned unchanged.
    return it == renamed.end() ? id : it->second;
  };
  if (w.FallbackTriggerID) w.FallbackTriggerID = follow(*w.FallbackTriggerID);
  for (auto& c : w.FallbackConditions) c.TriggerID = follow(c.TriggerID);
  return w;
}

std::string LocalClockDigits(db::Time at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  // 09:05:07 becomes "090507"; the remainders keep each field at two digits.
  std::snprintf(buf, sizeof buf, "%02d%02d%02d", local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100);
  return buf;
}

void ApplyStats(db::Template& t, const db::TemplateRunStats& s) {
  t.ExecutionCount = s.ExecutionCount;
  t.TotalRuntimeSeconds = s.TotalRuntimeSeconds;
  t.FirstExecutedAt = parseSQLiteTime(s.FirstExecutedAt);
  t.LastExecutedAt = parseSQLiteTime(s.LastExecutedAt);
}

}  // namespace

std::optional<db::Time> parseSQLiteTime(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->starts_with("0001")) return std::nullopt;
  for (const Layout& l : kLayouts)
    if (auto t = ReadLayout(*text, l)) return t;
  return std::nullopt;
}

db::TemplateSlot TemplateService::CopyWindow(const db::TemplateSlot& source) { return CopyWindowWithNewIds(source); }

void TemplateService::Pack(db::Template& t) {
  db::TemplateData data;
  if (!t.Configuration.empty()) {
    // What cannot be read is dropped; the rest of the document is kept.
    if (auto parsed = json::TryParse(t.Configuration)) (void)db::DecodeTemplateData(*parsed, data);
  }
  // An empty list leaves the document's windows in place, while the interval below is overwritten
  // in any case, 0 included.
  if (!t.TimeSlots.empty()) data.TimeSlots = t.TimeSlots;
  data.Settings.MinCycleInterval = t.MinCycleInterval;
  t.Configuration = json::Dump(db::ToJson(data));
}

void TemplateService::Unpack(db::Template& t) {
  if (t.Configuration.empty()) return;
  auto parsed = json::TryParse(t.Configuration);
  if (!parsed) return;
  db::TemplateData data;
  // Decoding goes into a local, so a failure part way leaves t as it was.
  if (!db::DecodeTemplateData(*parsed, data)) return;
  t.TimeSlots = std::move(data.TimeSlots);
  // The record's own value wins: 5 stays 5 against 10 in the document, while 0 becomes 10.
  if (t.MinCycleInterval == 0 && data.Settings.MinCycleInterval > 0)
    t.MinCycleInterval = data.Settings.MinCycleInterval;
}

Status TemplateService::CreateTemplate(db::Template& t) {
  // The id is settled first because the check below looks for it as well as for the name.
  if (t.ID.empty()) t.ID = db::NewRecordId();
  // A failed count is taken as none: the insert's unique key still guards the id.
  if (auto n = db::CountLiveTemplatesByNameOrId(db_, t.Name, t.ID); n && *n > 0)
    return Error(std::string(kTemplateExists));
  Pack(t);
  const db::Time now = db::Now();
  t.CreatedAt = now;
  t.UpdatedAt = now;
  return db::InsertTemplate(db_, t);
}

Result<std::vector<db::Template>> TemplateService::GetTemplates(bool deleted) {
  auto list = db::ListTemplates(db_, deleted);
  if (!list) return list.error();
  // Statistics are extra: when they cannot be read, the templates are listed without them.
  auto stats = db::ReadTemplateRunStats(db_);
  // One statistics read serves the whole list; a template without an entry keeps the figures it
  // came with.
  for (auto& t : *list) {
    Unpack(t);
    if (!stats) continue;
    if (auto it = stats->find(t.ID); it != stats->end()) ApplyStats(t, it->second);
  }
  return list;
}

Result<db::Template> TemplateService::GetTemplate(const std::string& id) {
  auto t = db::FindLiveTemplate(db_, id);
  if (!t) return t.error();
  Unpack(*t);
  if (auto stats = db::ReadTemplateRunStats(db_, id); stats) {
    if (auto it = stats->find(id); it != stats->end()) ApplyStats(*t, it->second);
  }
  return t;
}

Result<db::Template> TemplateService::UpdateTemplate(const std::string& id, const json::Value& changes) {
  auto current = db::FindLiveTemplate(db_, id);
  if (!current) return current.error();
  if (!changes.is_object())
    return Error("json: cannot unmarshal " + json::KindName(changes) + " into value of type map[string]interface {}");

  std::vector<std::pair<std::string, json::Value>> columns;
  bool slotsSent = false;
  for (const auto& [key, value] : changes.items()) {
    if (key == "timeSlots") {
      // Windows that do not decode are refused: dropping them would rewrite the configuration.
      std::vector<db::TemplateSlot> slots;
      if (Status st = db::DecodeSlots(value, slots); !st) return st.error();
      current->TimeSlots = std::move(slots);
      slotsSent = true;
      continue;
    }
    columns.emplace_back(key, value);
  }
  if (slotsSent) {
    // Packed with the interval stored before this update; an empty list keeps the stored windows.
    Pack(*current);
    columns.emplace_back("configuration", current->Configuration);
  }
  // Added for an empty change object too, so an update without keys still sends a new stamp.
  columns.emplace_back("updated_at", db::FormatJsonTime(db::Now()));
  if (Status st = db::UpdateTemplateColumns(db_, id, columns); !st) return st.error();
  // Reads the row again so that the caller gets the written values with windows unpacked and
  // statistics filled.
  return GetTemplate(id);
}

Status TemplateService::DeleteTemplate(const std::string& id) {
  const db::Time now = db::Now();
  // A live "Tomatoes" deleted at 14:03:09 local time is renamed "Tomatoes_del_140309". The lookup
  // supplies the old name; an id not found live goes straight to the delete.
  if (auto t = db::FindLiveTemplate(db_, id); t) {
    // The rename frees the name for a new template; when it fails the delete still goes ahead.
    (void)db::UpdateTemplateColumns(db_, id, {{"name", t->Name + "_del_" + LocalClockDigits(now)}});
  }
  return db::SoftDeleteTemplate(db_, id, now);
}

Status TemplateService::RestoreTemplate(const std::string& id, const std::string& newName) {
  // The live lookup would not do here, since the row to restore is normally marked deleted.
  auto t = db::FindAnyTemplate(db_, id);
  if (!t) return t.error();
  // An empty newName keeps the stored name, including a suffix added by DeleteTemplate.
  if (!newName.empty()) t->Name = newName;
  t->DeletedAt.reset();
  t->UpdatedAt = db::Now();
  return db::SaveTemplate(db_, *t);
}

Status TemplateService::HardDeleteTemplate(const std::string& id) { return db::HardDeleteTemplate(db_, id); }

Result<db::Template> TemplateService::DuplicateTemplate(const std::string& sourceId, const std::string& newName) {
  if (newName.empty()) return Error(std::string(kTemplateNameEmpty));
  if (auto n = db::CountLiveTemplatesByName(db_, newName); n && *n > 0) return Error(std::string(kTemplateNameTaken));
  auto source = GetTemplate(sourceId);
  // Whatever made the read fail, the caller gets this one text.
  if (!source) return Error(std::string(kSourceTemplateNotFound));

  db::Template copy = *source;
  copy.ID = db::NewRecordId();
  copy.Name = newName;
  copy.CreatedAt = copy.UpdatedAt = db::Now();
  copy.DeletedAt.reset();
  for (auto& w : copy.TimeSlots) w = CopyWindow(w);
  // The configuration copied from the source still holds the old ids; without this step the insert
  // would be given a document that disagrees with the new window list.
  Pack(copy);
  if (Status st = db::InsertTemplate(db_, copy); !st) return st.error();
  return copy;
}

}  // namespace vm::scheduling
