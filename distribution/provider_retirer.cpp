/*
 * Runs a queue of let-go providers on one thread. A handle's deleter calls retire(), which queues
 * the job and wakes loop(), and loop() passes it to run(). The queue, its mutex and the closed
 * flag sit in a state that each handle shares, so a handle may outlive the retirer and then runs
 * its job on its own thread.
 */
#include "distribution/provider_retirer.hpp"

#include "logging/log_text.hpp"

#include <boost/log/trivial.hpp>

#include <exception>

namespace orvane::gui::backend {

struct provider_retirer::state {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<job> waiting;
  bool closed = false;
};

provider_retirer::provider_retirer() : state_(std::make_shared<state>()), thread_([this] { loop(); }) {}

provider_retirer::~provider_retirer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->wake.notify_all();
  thread_.join();
}

void provider_retirer::retire(const std::shared_ptr<state>& to, job retiring) {
  {
    std::lock_guard lock(to->mutex);
    if (!to->closed) {
      to->waiting.push_back(std::move(retiring));
      to->wake.notify_one();
      return;
    }
  }
  run(retiring);
}

void provider_retirer::run(job& retiring) {
  try {
    if (retiring.with.stopping) retiring.with.stopping();
    retiring.provider->stop();
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << "Failed to stop a provider: " << log_text(e.what());
  }
  // The last reference (unless another holder keeps it): its destructor runs
  // here, after its threads were joined.
  retiring.provider.reset();
  if (retiring.with.retired) retiring.with.retired();
}

void provider_retirer::loop() {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    state_->wake.wait(lock, [this] { return state_->closed || !state_->waiting.empty(); });
    if (state_->waiting.empty()) return;  // closed, and nothing left
    auto retiring = std::move(state_->waiting.front());
    state_->waiting.pop_front();
    // Unlocked while the provider stops, so retire() never waits for that, and a handle dropped by
    // a dying provider can queue here without deadlock.
    lock.unlock();
    run(retiring);
    lock.lock();
  }
}

}  // namespace orvane::gui::backend
