/*
 * Queues subscription requests per stream and serves them on a pool of maker threads, so a caller
 * does no more than take a lock and post. subscribe() files a request under its kind and index;
 * the first one for a key posts serve(), which drains that queue through make() and answers each
 * request in turn. Callers and makers share queued_ and stopping_ under mutex_, while providers
 * are made and answers given outside it.
 */
#include "app/stream_hub.hpp"

#include "app/calibration.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

namespace {
std::unique_ptr<fbs::CalibrationT> calibration_of(const std::string& text) {
  if (text.empty()) return nullptr;
  return parse_calibration(text);
}

// Each stream may be in the making at once, with a thread or two for
// subscriptions of streams that are not configured, which are refused
// quickly.
std::size_t makers_for(const stream_registry& streams) {
  // Three configured streams give 5 threads, none give 2, and a hundred are capped at 64.
  return std::clamp<std::size_t>(streams.streams().size() + 2, 2, 64);
}

// Hands `result` to the caller's strand.
void answer(stream_hub::reply_to& reply, stream_hub::outcome result) {
  // An outcome can only be moved, but std::function needs a callable it can copy, so the outcome
  // travels behind a shared_ptr. Running the posted function moves it out, so it must run at most
  // once.
  auto held = std::make_shared<stream_hub::outcome>(std::move(result));
  auto done = std::move(reply.done);
  reply.post([held, done = std::move(done)] { done(std::move(*held)); });
}
}  // namespace

void stream_hub::subscription::change(stream_request form) const {
  if (!provider_) return;
  if (auto receiver = receiver_.lock()) provider_->add_subscriber(receiver, form);
}

stream_hub::stream_hub(server_options options)
    : options_(std::move(options)),
      calibration_(calibration_of(options_.calibration)),
      registry_(options_, calibration_.get()),
      timeline_(options_.replay_duration, options_.recording ? options_.recording->playback() : nullptr, registry_),
      makers_(makers_for(registry_.streams())) {}

stream_hub::~stream_hub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Joined with the lock released, because serve() needs mutex_ to refuse what still waits.
  makers_.join();
}

void stream_hub::subscribe(const stream_kind& kind, std::uint8_t index, stream_request form,
                           const std::shared_ptr<orvane::ws::subscriber>& receiver, reply_to reply) {
  const stream_key key{kind.type, index};
  bool fresh = false;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      answer(reply, {{}, "the server is stopping"});
      return;
    }
    // When the key already has a queue, a serve() is posted or running for it and will reach this
    // request.
    auto [queue, made] = queued_.try_emplace(key);
    queue->second.push_back({&kind, index, form, receiver, std::move(reply)});
    fresh = made;
  }
  if (fresh) boost::asio::post(makers_, [this, key] { serve(key); });
}

void stream_hub::serve(const stream_key& key) {
  for (;;) {
    request next;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      auto queue = queued_.find(key);
      // Testing for empty and erasing under one lock means a new request either lands in this
      // queue in time or finds no entry and posts its own serve().
      if (queue->second.empty()) {
        queued_.erase(queue);
        return;
      }
      next = std::move(queue->second.front());
      queue->second.pop_front();
      stopping = stopping_;
    }
    answer(next.reply, stopping ? outcome{{}, "the server is stopping"} : make(next));
  }
}

stream_hub::outcome stream_hub::make(const request& r) {
  const auto receiver = r.receiver.lock();
  if (!receiver) return {{}, "the subscriber has gone"};
  try {
    auto provider = registry_.provider(
        *r.kind, r.index, [this](bool fresh) { return timeline_.provision_start(fresh); },
        [this] { return timeline_.paused(); }, receiver, r.form);
    provider->add_subscriber(receiver, r.form);
    return {subscription(std::move(provider), receiver), {}};
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    // An empty reason would make outcome::accepted() true, so a blank what() is replaced.
    return {{}, reason.empty() ? "it cannot be served" : reason};
  }
}

}  // namespace orvane::gui::backend
