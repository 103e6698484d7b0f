#include "providers/entities/entities_udp_provider.hpp"

#include "ws/ports.hpp"
#include "providers/entities/entities_datagram.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/log/trivial.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace orvane::gui::backend {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct entities_udp_provider::io {
  asio::io_context context;
  udp::socket socket{context};
  udp::endpoint sender;
};

std::uint16_t parse_entities_udp_port(const std::string& text) {
  if (text.empty() || text == "udp") return 7775;
  return orvane::ws::parse_port(text);
}

entities_udp_provider::entities_udp_provider(const std::string& port_text, bool paused, double time_offset_seconds)
    : live_data_provider(paused, time_offset_seconds),
      port_(parse_entities_udp_port(port_text)),
      io_(std::make_unique<io>()) {
  entities_.reserve(entities_max_records);
}

entities_udp_provider::~entities_udp_provider() {
  stop();
  boost::system::error_code ignored;
  io_->socket.close(ignored);
}

void entities_udp_provider::on_start() {
  reader_ = std::thread([this] { read_from_udp(); });
}

void entities_udp_provider::on_stop() {
  io_->context.stop();
  if (reader_.joinable()) reader_.join();
  live_data_provider::on_stop();
}

void entities_udp_provider::read_from_udp() {
  BOOST_LOG_TRIVIAL(debug) << "Entities: reading from UDP...";
  boost::system::error_code error;
  auto& socket = io_->socket;
  if (!socket.open(udp::v4(), error) && !socket.set_option(asio::socket_base::reuse_address(true), error) &&
      !socket.bind(udp::endpoint(udp::v4(), port_), error)) {
    do_receive();
    io_->context.run();
  } else {
    BOOST_LOG_TRIVIAL(error) << "Entities: failed to listen on UDP port " << port_ << ": " << error.message();
  }
  BOOST_LOG_TRIVIAL(debug) << "Entities: finished reading from UDP";
}

void entities_udp_provider::do_receive() {
  io_->socket.async_receive_from(asio::buffer(receive_buffer_), io_->sender,
                                 [this](const boost::system::error_code& error, std::size_t bytes) {
                                   if (io_->context.stopped()) return;
                                   if (error) {
                                     // The socket stays ours: read on after a pause.
                                     datagram_log_.write(boost::log::trivial::error, [&] {
                                       return "Entities: failed to read from UDP: " + error.message() +
                                              "; trying again";
                                     });
                                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                     do_receive();
                                     return;
                                   }
                                   try {
                                     on_receive(bytes);
                                   } catch (const std::exception& e) {
                                     datagram_log_.write(boost::log::trivial::error,
                                                         [&] { return std::string("Entities: ") + e.what(); });
                                   }
                                   do_receive();
                                 });
}

void entities_udp_provider::on_receive(std::size_t bytes) {
  if (!decode_entities_datagram(receive_buffer_.data(), bytes, entities_)) {
    counters().refused("bad datagram");
    return;
  }
  flatbuffers::FlatBufferBuilder builder(256 + entities_.size() * sizeof(orvane::fbs::Entity));
  const auto list = orvane::fbs::CreateEntitiesList(builder, builder.CreateVectorOfStructs(entities_));
  builder.Finish(orvane::fbs::CreateMessage(builder, orvane::fbs::MessageType_EntitiesList, list.Union()));
  send(builder, orvane::fbs::MessageType_EntitiesList);
}

}  // namespace orvane::gui::backend
