/*
 * Checks the order in which StartList stops and releases what was added to it. Fake services
 * append each stop step and their own destruction to one journal, and the tests compare that
 * journal with the exact expected sequence. The journal is declared before the list in each test,
 * because destroying the list may still write to it.
 */
#include "app/start_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vm::app {
namespace {

// A service that writes down its stop steps and its release in one shared journal.
struct Recorded {
  Recorded(std::string n, std::vector<std::string>& j) : name(std::move(n)), journal(j) {}
  ~Recorded() { journal.push_back(name + " released"); }
  std::string name;
  // Held by reference, so the vector must outlive every holder of this object: the destructor
  // writes to it.
  std::vector<std::string>& journal;
};

Service<Recorded> Make(std::vector<std::string>& journal, const std::string& name,
                       std::vector<std::pair<StopStage, bool>> steps, const void* outlives = nullptr) {
  // Once this local pointer is gone, the returned Service holds the only reference, as the steps
  // capture just the journal and their text. A "released" entry therefore marks the moment the
  // list lets go.
  auto object = std::make_shared<Recorded>(name, journal);
  std::vector<StopStep> stops;
  for (const auto& [stage, release] : steps) {
    // The stage's number ends the entry, so kOutputs of "road" reads "road 3".
    const std::string what = name + " " + std::to_string(static_cast<int>(stage));
    stops.push_back({stage, what, [&journal, what] { journal.push_back(what); }, release});
  }
  return {object, std::move(stops), outlives};
}

TEST(StartList, StopsStageByStageEachInTheReverseOrderOfTheStartsThenReleasesTheRest) {
  std::vector<std::string> journal;
  {
    StartList start;
    start.Add(Make(journal, "bus", {{StopStage::kServices, false}}));
    start.Add(Make(journal, "links", {{StopStage::kServices, false}}));
    // The true flag releases the service right after that step: "road released" comes before
    // "links 4", while the others wait until stage 5 is done.
    start.Add(Make(journal, "road", {{StopStage::kOutputs, false}, {StopStage::kServices, true}}));
    start.Add(Make(journal, "runs", {{StopStage::kHaltProducers, false}, {StopStage::kProducers, false}}));
    start.Add(Make(journal, "recorder", {{StopStage::kBusReaders, false}}));
    start.Add(Make(journal, "scheduler", {{StopStage::kHaltProducers, false}, {StopStage::kProducers, false}}));
    start.Add(Make(journal, "server", {{StopStage::kRequests, false}, {StopStage::kServices, false}}));

    // Runs stages 0 to 3 inclusive; "bus" and "links" have steps only in stage 4 and stay
    // untouched.
    start.StopThrough(StopStage::kOutputs);
    EXPECT_EQ(journal,
              (std::vector<std::string>{"server 0", "scheduler 1", "runs 1", "scheduler 2", "runs 2", "road 3"}));
    journal.clear();
    start.StopThrough(StopStage::kOutputs);  // a stage runs once
    EXPECT_TRUE(journal.empty());

    start.Stop();
    EXPECT_EQ(journal,
              (std::vector<std::string>{"server 4", "road 4", "road released", "links 4", "bus 4", "recorder 5",
                                        "server released", "scheduler released", "recorder released", "runs released",
                                        "links released", "bus released"}));
    journal.clear();
  }
  EXPECT_TRUE(journal.empty());  // nothing is released twice
}

TEST(StartList, AServiceAnEarlierOneReachesStopsAfterIt) {
  std::vector<std::string> journal;
  StartList start;
  start.Add(Make(journal, "bus", {{StopStage::kServices, false}}));
  Recorded& hardware = start.Add(Make(journal, "hardware", {{StopStage::kServices, false}}));
  start.Add(Make(journal, "time", {{StopStage::kServices, false}}));
  // The last argument names hardware as the service broker must outlive. Plain reverse order would
  // stop broker before time; instead it stops, and is released, directly after hardware.
  start.Add(Make(journal, "broker", {{StopStage::kServices, false}}, &hardware));
  start.Add(Make(journal, "devices", {{StopStage::kServices, false}}));
  start.Stop();
  EXPECT_EQ(journal,
            (std::vector<std::string>{"devices 4", "time 4", "hardware 4", "broker 4", "bus 4", "devices released",
                                      "time released", "hardware released", "broker released", "bus released"}));
}

TEST(StartList, AStepThatThrowsDoesNotKeepTheOthersFromStopping) {
  std::vector<std::string> journal;
  StartList start;
  start.Add(Make(journal, "first", {{StopStage::kServices, false}}));
  // This step runs before that of "first" and throws without writing, so "first 4" proves the stop
  // carried on, and both objects are still released.
  start.Add(Service<Recorded>(std::make_shared<Recorded>("faulty", journal),
                              {{StopStage::kServices, "faulty", [] { throw std::runtime_error("fault"); }}}));
  start.Stop();
  EXPECT_EQ(journal, (std::vector<std::string>{"first 4", "faulty released", "first released"}));
}

}  // namespace
}  // namespace vm::app
