/*
 * Derives what a diary log or query needs from raw input: status fields collected from observation
 * blocks, a title made from a time, and the start of a day parsed from text. The functions are
 * independent and keep no state; only FillLastStatusInfo changes its argument. Titles use local
 * time, day bounds UTC.
 */
#include "nutrient/diary.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "db/diary_store.h"

namespace vm::nutrient {

void FillLastStatusInfo(db::DiaryLog& log) {
  if (!log.Blocks) return;
  for (const db::DiaryBlock& b : *log.Blocks) {
    if (b.Type != "observation" || !b.Data.is_object()) continue;
    if (const std::string* s = json::StringMember(b.Data, "status")) log.LastStatusColor = *s;
    // An empty list still counts and clears the problems an earlier block set.
    if (const json::Value* problems = json::ArrayMember(b.Data, "problems")) {
      std::string joined;
      for (size_t i = 0; i < problems->size(); ++i) {
        const json::Value& p = (*problems)[i];
        if (!p.is_string()) continue;
        if (i > 0) joined += ',';
        joined += p.get<std::string>();
      }
      log.LastStatusProblems = std::move(joined);
    }
    if (const std::string* s = json::StringMember(b.Data, "description")) log.LastStatusNote = *s;
    if (const std::string* s = json::StringMember(b.Data, "growthStage")) log.LastGrowthStage = *s;
  }
}

std::string DiaryTitle(db::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // Fails when the year does not fit tm_year; the title is then empty.
  if (localtime_r(&secs, &local) == nullptr) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                local.tm_hour, local.tm_min);
  return buf;
}

std::optional<db::Time> UtcDayStart(std::string_view text) {
  using namespace std::chrono;
  // With the length fixed at 10, every index below is in range.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const int starts[3] = {0, 5, 8};
  const int lengths[3] = {4, 2, 2};
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < lengths[k]; ++i) {
      const char c = text[static_cast<size_t>(starts[k] + i)];
      if (c < '0' || c > '9') return std::nullopt;
      parts[k] = parts[k] * 10 + (c - '0');
    }
  }
  const year_month_day day{year{parts[0]}, month{static_cast<unsigned>(parts[1])},
                           std::chrono::day{static_cast<unsigned>(parts[2])}};
  // Digits alone are not enough: 2025-02-30 parses but is no day.
  if (!day.ok()) return std::nullopt;
  return db::Time{sys_days{day}};
}

}  // namespace vm::nutrient
