#pragma once
// The server's own client that records every configured stream into MCAP
// files (--record_output), so a drive is kept whether or not a GUI is
// connected. Each message is recorded exactly as it goes on the wire, on the
// channel "<kind>/<index>" of its stream, stamped with the time the server
// sent it. The Config reply goes into each file's metadata.

#include "app/connections_factory.hpp"
#include "recording/recorder.hpp"

#include <memory>
#include <string>

namespace orvane::gui::backend {

class stream_recorder final : public connections_factory::connection {
 public:
  // Starts recording to `path` (split as `split` says: "600s", "2GB", or
  // empty) and subscribes to every stream `factory` lists. Throws
  // std::invalid_argument for a bad split and std::system_error when the
  // file cannot be made. Must be released before `factory`.
  static std::shared_ptr<stream_recorder> start(connections_factory& factory, const std::string& path,
                                                const std::string& split);

  // Takes a message from a provider; never blocks.
  void send(orvane::ws::shared_message message) override;

  const orvane::recording::recorder& recording() const { return *recorder_; }

  explicit stream_recorder(std::unique_ptr<orvane::recording::recorder> recorder,
                           std::vector<std::pair<orvane::fbs::MessageType, unsigned>> channels);

 private:
  void on_message(const std::uint8_t*, std::size_t) override {}

  const std::unique_ptr<orvane::recording::recorder> recorder_;
  // Channel i records the stream channels_[i]: its type and index.
  const std::vector<std::pair<orvane::fbs::MessageType, unsigned>> channels_;
};

}  // namespace orvane::gui::backend
