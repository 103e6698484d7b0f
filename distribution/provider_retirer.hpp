#pragma once
// Providers owned through handles. A handle is a std::shared_ptr to a
// provider; when its last copy goes (the last subscriber leaving, on an I/O
// thread, say), the provider is handed to the retirer's own thread, which
// stops it (joining its threads: a UDP receive timeout, a device closing)
// and destroys it. Whoever lets go of a handle never waits for either.

#include "distribution/data_provider.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::gui::backend {

class provider_retirer {
 public:
  // What a handle's provider goes through once let go: `let_go` where the
  // last copy goes, then on the retirer's thread `stopping` before its
  // stop() and `retired` once it is destroyed.
  struct hooks {
    std::function<void()> let_go;
    std::function<void()> stopping;
    std::function<void()> retired;
  };

  provider_retirer();
  // Stops and destroys every provider still waiting, then joins the thread.
  // A handle let go of after this stops and destroys its provider itself.
  ~provider_retirer();
  provider_retirer(const provider_retirer&) = delete;
  provider_retirer& operator=(const provider_retirer&) = delete;

  // A handle to `made`, which must have no other owner: the provider is
  // stopped and destroyed once the handle's last copy goes.
  template <class Provider>
  std::shared_ptr<Provider> handle(std::shared_ptr<Provider> made, hooks with = {}) {
    auto* const raw = made.get();
    return std::shared_ptr<Provider>(
        raw, [state = state_, made = std::shared_ptr<data_provider>(std::move(made)),
              with = std::move(with)](Provider*) mutable {
          if (with.let_go) with.let_go();
          retire(state, {std::move(made), std::move(with)});
        });
  }

 private:
  struct job {
    std::shared_ptr<data_provider> provider;
    hooks with;
  };
  struct state;
  static void retire(const std::shared_ptr<state>& to, job retiring);
  static void run(job& retiring);
  void loop();

  std::shared_ptr<state> state_;
  std::thread thread_;  // last: started once the state is there
};

}  // namespace orvane::gui::backend
