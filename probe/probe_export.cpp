#include "probe_export.hpp"

#include "fbs/binary_schema.hpp"
#include "foxglove/conversion.hpp"
#include "pictures/jpeg_codec.hpp"
#include "recording/mcap_reader.hpp"
#include "recording/mcap_writer.hpp"

#include <map>
#include <ostream>

namespace orvane::probe {

namespace fg = orvane::foxglove;

int export_recording(const export_options& options, std::ostream& report) {
  try {
    const orvane::recording::mcap_reader reader(options.input);
    orvane::recording::mcap_writer writer(options.output, {.replace_existing = true});
    std::map<fg::schema_kind, std::uint16_t> schemas;
    struct out_channel {
      std::uint16_t id;
      std::string topic;
      std::uint64_t written = 0, refused = 0;
      std::string first_refusal;
    };
    std::map<std::uint16_t, out_channel> channels;
    std::vector<std::uint16_t> read;
    for (const auto& c : reader.channels()) {
      const auto kind = fg::schema_for_topic(c.topic);
      if (c.schema_name != orvane::fbs::message_schema_name || c.message_encoding != orvane::fbs::message_encoding ||
          !kind) {
        report << "export: " << c.topic << " (" << c.schema_name << ") has no Foxglove schema; left out\n";
        continue;
      }
      auto [schema, fresh] = schemas.try_emplace(*kind, 0);
      if (fresh) {
        const auto& s = fg::schema_of(*kind);
        schema->second = writer.add_schema(s.name, "protobuf", {s.descriptor_set.begin(), s.descriptor_set.end()});
      }
      channels[c.id] = {writer.add_channel(schema->second, c.topic, "protobuf"), c.topic, 0, 0, {}};
      read.push_back(c.id);
    }
    orvane::pictures::jpeg_encoder encoder;
    bool damaged = !reader.problems().empty();
    for (const auto& p : reader.problems()) report << "export: " << options.input << ": " << p << "\n";
    reader.messages(
        read, 0,
        [&](std::uint16_t channel, std::uint64_t log_time, const std::uint8_t* data, std::size_t size) {
          auto& out = channels.at(channel);
          try {
            const auto bytes = fg::convert_recorded(data, size, log_time, out.topic, encoder, 80);
            writer.write(out.id, log_time, log_time, bytes.data(), bytes.size());
            ++out.written;
          } catch (const std::system_error&) {
            throw;
          } catch (const std::exception& e) {
            if (out.refused++ == 0) out.first_refusal = e.what();
          }
          return true;
        },
        [&](const std::string& problem) {
          damaged = true;
          report << "export: " << options.input << ": " << problem << "\n";
        });
    writer.close();
    std::uint64_t written = 0, refused = 0;
    for (const auto& [id, c] : channels) {
      written += c.written;
      refused += c.refused;
      if (c.refused)
        report << "export: " << c.refused << " messages of " << c.topic << " could not be converted, the first as "
               << c.first_refusal << "\n";
    }
    report << "export: wrote " << written << " messages on " << channels.size() << " channels to " << options.output
           << "\n";
    return refused || damaged ? 1 : 0;
  } catch (const std::exception& e) {
    report << "export: " << e.what() << "\n";
    return 3;
  }
}

}  // namespace orvane::probe
