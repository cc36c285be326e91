#pragma once
// The one start-and-stop contract of the process. Every process-wide service is built by one
// builder in src/app/startup.cpp that takes what it needs by reference, starts it, and answers a
// `Service<T>`: the object (or a struct of the few objects that make the service) and the steps
// that stop it. `Main` hands each to `StartList::Add` at its place in the start-up order; nothing
// else is written for its stop, which the list derives from that order:
//
//   Service<indices::IndexService> StartIndices(db::Database& db, TimeService& time) {
//     auto indices = std::make_shared<indices::IndexService>(db, time);
//     indices->Start();
//     return {indices, {{StopStage::kServices, "stopping the indices", [i = indices.get()] { i->Stop(); }}}};
//   }
//   ...
//   indices::IndexService& indices = start.Add(StartIndices(db, time));   // in Main
//
// The stop runs stage by stage, in the order of `StopStage`; inside a stage, the services' steps
// run in the reverse order of their starts (a service's own steps in the order it lists them),
// each logged as "Stop: <what>". Once the last stage has run, the services are released in the
// reverse order of their starts; a step may release its service earlier, for a service whose
// destruction is its stop (`release`, its service's last step).
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vm::app {

// The fixed rule of the stop: first what could switch an output on stops, then the outputs the
// server promised to switch off are switched off, then everything else goes in the reverse order
// of the starts, links last.
enum class StopStage {
  kRequests,       // the server takes no new connection; what a handler may wait on long ends
  kHaltProducers,  // at once, each without waiting: no run starts any more, the one running is cut
  kProducers,      // then each is waited for: its tasks end, a cut run's devices are switched off
  kOutputs,        // the timed outputs and pulses the server promised to switch off
  kServices,       // everything else: tasks, timers, the roads, the links; the event bus last
  kBusReaders,     // the bus's subscribers, once the bus has handed them its last events
};

struct StopStep {
  StopStage stage = StopStage::kServices;
  std::string what;           // logged as "Stop: <what>"
  std::function<void()> run;  // may be empty
  bool release = false;       // after `run`, the service is released
};

// What a builder answers. `object` may share ownership of a larger struct (the aliasing
// constructor of std::shared_ptr), so a service can keep the small parts it was built with.
template <class T>
struct Service {
  Service(std::shared_ptr<T> o, std::vector<StopStep> s = {}, const void* before = nullptr)
      : object(std::move(o)), stops(std::move(s)), outlives(before) {}

  std::shared_ptr<T> object;
  std::vector<StopStep> stops;
  // A service that an earlier one reaches lazily (handed in after the earlier one was built) is
  // placed in the order just before it, so that it stops after it.
  const void* outlives = nullptr;
};

class StartList {
 public:
  StartList() = default;
  StartList(const StartList&) = delete;
  StartList& operator=(const StartList&) = delete;

  // Takes the service into the list and answers its object, for the services built after it.
  template <class T>
  T& Add(Service<T> service) {
    T& object = *service.object;
    Insert(Entry{std::shared_ptr<void>(std::move(service.object)), std::move(service.stops)}, service.outlives);
    return object;
  }

  // Runs every stage up to `last` that has not run yet.
  void StopThrough(StopStage last);
  // Runs the stages still to run, then releases every service in the reverse order of the starts.
  void Stop();

 private:
  struct Entry {
    std::shared_ptr<void> object;
    std::vector<StopStep> stops;
  };
  void Insert(Entry entry, const void* before);
  void RunStage(StopStage stage);

  std::vector<Entry> entries_;  // in the order of the starts
  int stagesRun_ = 0;           // the stages before this one have run
};

}  // namespace vm::app
