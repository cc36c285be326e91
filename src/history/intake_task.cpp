/*
 * Runs one thread that takes batches from a bus intake and passes them to a writer callback. Start
 * creates the intake, starts the thread and then subscribes the topics; Stop closes the intake and
 * joins the thread after the drain. The mutex guards the handles, while the waits block outside it
 * on a copied shared pointer.
 */
#include "history/intake_task.h"

#include <exception>
#include <utility>

#include "core/log.h"

namespace vm::history {

IntakeTask::IntakeTask(std::string name, IntakeOptions options, Writer writer)
    : name_(std::move(name)), options_(std::move(options)), writer_(std::move(writer)) {}

IntakeTask::~IntakeTask() { Stop(); }

Status IntakeTask::Start(bus::EventBus& bus, const std::vector<std::string>& topics) {
  std::shared_ptr<bus::Intake> intake;
  {
    std::lock_guard lk(mu_);
    if (started_) return Error(name_ + ": already started");
    intake = bus.NewIntake(name_, options_.capacity);
    intake_ = intake;
    const ThreadStarter& start = options_.startThread ? options_.startThread : ThreadStarter(StartThread);
    // Run locks mu_ first, which is held here, so the new thread cannot go on before thread_ and
    // started_ are set.
    auto thread = start([this] { Run(); });
    if (!thread) {
      // started_ stays false on this path, so Start may be called again.
      intake_.reset();
      return Error(name_ + ": cannot start its writer task: " + thread.error().Message());
    }
    thread_ = std::move(*thread);
    started_ = true;
  }
  for (const std::string& topic : topics) bus.SubscribeIntake(topic, intake);
  return Status::Ok();
}

void IntakeTask::Stop() {
  std::thread thread;
  {
    std::lock_guard lk(mu_);
    if (intake_) intake_->Close();
    // The handle is moved out and joined outside the lock: Run needs mu_ to fetch the intake, and
    // a join under it could deadlock. A second Stop finds nothing to join.
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

bool IntakeTask::WaitIdle(std::stop_token stop) {
  std::shared_ptr<bus::Intake> intake;
  {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return true;
    intake = intake_;
  }
  return intake->WaitHandled(std::move(stop));
}

uint64_t IntakeTask::Mark() const {
  std::lock_guard lk(mu_);
  return intake_ ? intake_->Mark() : 0;
}

bool IntakeTask::WaitWritten(uint64_t mark, std::stop_token stop,
                             std::chrono::steady_clock::time_point deadline) const {
  std::shared_ptr<bus::Intake> intake;
  {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return true;
    intake = intake_;
  }
  return intake->WaitHandledUntil(mark, std::move(stop), deadline);
}

uint64_t IntakeTask::Accepted() const {
  std::lock_guard lk(mu_);
  return intake_ ? intake_->Accepted() : 0;
}

uint64_t IntakeTask::Dropped() const {
  std::lock_guard lk(mu_);
  return intake_ ? intake_->Dropped() : 0;
}

void IntakeTask::Run() {
  std::shared_ptr<bus::Intake> intake;
  {
    std::lock_guard lk(mu_);
    intake = intake_;
  }
  std::vector<bus::IntakeItem> batch;
  batch.reserve(options_.batchSize);
  // Ends once the intake is closed and empty: everything it took is written first.
  while (intake->PopBatch(batch, options_.batchSize)) {
    try {
      writer_(batch);
    } catch (const std::exception& e) {
      log::Error("Recorder batch failed",
                 {{"recorder", name_}, {"events", json::Value(batch.size())}, {"error", std::string(e.what())}});
    } catch (...) {
      log::Error("Recorder batch failed",
                 {{"recorder", name_}, {"events", json::Value(batch.size())}, {"error", "unknown exception"}});
    }
    // Failed batches are counted too, otherwise WaitIdle and WaitWritten would go on waiting for
    // events that are never retried.
    intake->MarkHandled(batch.size());
  }
}

}  // namespace vm::history
