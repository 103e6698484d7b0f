/*
 * Binds one stream of a shared player to the provider interface, keeping the start and pause state
 * until on_start() attaches it.
 */
#include "providers/recording/recording_provider.hpp"

namespace orvane::gui::backend {

recording_provider::recording_provider(std::shared_ptr<recording_player> player, std::size_t stream,
                                       const std::chrono::system_clock::time_point& start, bool paused)
    : player_(std::move(player)), stream_(stream), start_(start), paused_(paused) {}

// Called here because a base destructor could no longer reach this class's on_stop().
recording_provider::~recording_provider() { stop(); }

}  // namespace orvane::gui::backend
