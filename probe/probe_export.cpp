/*
 * Copies an MCAP recording into a second one whose channels carry Foxglove protobuf schemas. The
 * input is read in two passes: a short one that tells still pictures from video, because a channel
 * is registered with its schema before its first message is written, and a full one that converts
 * and writes. Between the two, the output's schemas and channels are set up, and a map keyed by
 * the input's channel id carries the target channel and its counts. A message that cannot be
 * converted is counted and the pass goes on, while a failure of a file ends the export.
 */
#include "probe_export.hpp"

#include "fbs/binary_schema.hpp"
#include "foxglove/conversion.hpp"
#include "pictures/jpeg_codec.hpp"
#include "recording/mcap_reader.hpp"
#include "recording/mcap_writer.hpp"

#include <map>
#include <set>
#include <stdexcept>
#include <ostream>

namespace orvane::probe {

namespace fg = orvane::foxglove;

namespace {
// The picture channels of `reader` whose pictures are video: their first
// message says.
std::set<std::uint16_t> video_channels(const orvane::recording::mcap_reader& reader) {
  std::set<std::uint16_t> pictures;
  for (const auto& c : reader.channels()) {
    if (fg::schema_for_topic(c.topic) == fg::schema_kind::compressed_image) pictures.insert(c.id);
  }
  std::set<std::uint16_t> videos, seen;
  // Without picture channels there is nothing to tell apart, so the extra pass over the file is
  // spared.
  if (pictures.empty()) return videos;
  reader.messages(
      {pictures.begin(), pictures.end()}, 0,
      [&](std::uint16_t channel, std::uint64_t, const std::uint8_t* data, std::size_t size) {
        // insert().second is true only for a channel's first message, so later ones are not
        // inspected and cannot change the verdict.
        if (seen.insert(channel).second && fg::schema_for_recorded(data, size) == fg::schema_kind::compressed_video)
          videos.insert(channel);
        // False ends the pass as soon as every picture channel has shown one message. A picture
        // channel without messages keeps it going to the end of the file.
        return seen.size() < pictures.size();
      },
      [](const std::string&) {
        // Told by the export's own pass.
      });
  return videos;
}
}  // namespace

int export_recording(const export_options& options, std::ostream& report) {
  try {
    const orvane::recording::mcap_reader reader(options.input);
    // Opened after the reader: an input that throws on opening leaves an existing output file
    // untouched.
    orvane::recording::mcap_writer writer(options.output, {.replace_existing = true});
    std::map<fg::schema_kind, std::uint16_t> schemas;
    struct out_channel {
      std::uint16_t id;
      std::string topic;
      fg::schema_kind schema;
      std::uint64_t written = 0, refused = 0;
      std::string first_refusal;
    };
    std::map<std::uint16_t, out_channel> channels;
    std::vector<std::uint16_t> read;
    const auto videos = video_channels(reader);
    for (const auto& c : reader.channels()) {
      auto kind = fg::schema_for_topic(c.topic);
      if (c.schema_name != orvane::fbs::message_schema_name || c.message_encoding != orvane::fbs::message_encoding ||
          !kind) {
        report << "export: " << c.topic << " (" << c.schema_name << ") has no Foxglove schema; left out\n";
        continue;
      }
      // The topic alone cannot tell video from stills. The kind must be corrected before the
      // lookup below, or the channel would be registered under the wrong schema.
      if (videos.contains(c.id)) kind = fg::schema_kind::compressed_video;
      // The 0 is a placeholder, replaced at once when the kind is new. Channels of the same kind
      // then share one schema: three cloud channels add it once.
      auto [schema, fresh] = schemas.try_emplace(*kind, 0);
      if (fresh) {
        const auto& s = fg::schema_of(*kind);
        schema->second = writer.add_schema(s.name, "protobuf", {s.descriptor_set.begin(), s.descriptor_set.end()});
      }
      channels[c.id] = {writer.add_channel(schema->second, c.topic, "protobuf"), c.topic, *kind, 0, 0, {}};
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
            // A picture channel holds one form: the one of its first picture.
            const auto schema = fg::schema_for_recorded(data, size);
            // An empty schema passes this test and is left to convert_recorded() to convert or
            // refuse.
            if (schema && *schema != out.schema)
              throw std::runtime_error("a picture of another form than the channel's first");
            const auto bytes = fg::convert_recorded(data, size, log_time, out.topic, encoder, 80);
            writer.write(out.id, log_time, log_time, bytes.data(), bytes.size());
            ++out.written;
          } catch (const std::system_error&) {
            // A system_error is also a std::exception, so this handler has to come first.
            // Otherwise a failed write would be counted as one refused message and the export
            // would carry on.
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
    // Closed before the summary, so that an exception from here gives status 3 and no line
    // claiming the messages were written.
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
    // Channels left out for want of a schema do not count here; only refused messages and damage
    // do.
    return refused || damaged ? 1 : 0;
  } catch (const std::exception& e) {
    report << "export: " << e.what() << "\n";
    return 3;
  }
}

}  // namespace orvane::probe
