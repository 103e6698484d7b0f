/*
 * Merges the schema's generated rows, which know names, item numbers and subscriptions, with a
 * local table that knows how to count and describe message contents. Both are keyed by message
 * type, and the merged rows are built once, on first use, then handed out by pointer or span.
 * Subscribing and describing go back from a merged row to its generated row by type; describing
 * then also consults the local table.
 */
#include "probe/probe_streams.hpp"

#include "clouds/cloud_packing.hpp"
#include "fbs/stream_kinds_generated.h"

#include <cstdio>
#include <vector>

namespace orvane::probe {

namespace {

namespace fbs = orvane::fbs;

template <typename T>
std::uint64_t count(const flatbuffers::Vector<T>* v) {
  // FlatBuffers gives null for a vector the message leaves out; it counts as 0.
  return v ? v->size() : 0;
}

// "640x360 jpeg": the picture's size and format ("320x180 h264 low": and
// an H.264 frame's layer).
void describe_picture(const fbs::Image* image, std::string& detail) {
  if (!image) return;
  detail = std::to_string(image->width()) + "x" + std::to_string(image->height()) + " " +
           fbs::EnumNameImageFormat(image->format());
  if (image->format() == fbs::ImageFormat_h264 && image->layer() != fbs::VideoLayer_by_link)
    detail += std::string(" ") + fbs::EnumNameVideoLayer(image->layer());
}

// What the probe tells of each kind's messages, beside the item: how many
// items they hold and what they show. A kind without a row here is described
// by its item alone.
struct content {
  fbs::MessageType type;
  const char* items;  // "points"; null: nothing counted
  void (*describe)(const fbs::Message& m, std::uint64_t& items, std::string& detail);
};

// The functions use the result of message_as_... untested, and that is null for a message of
// another type, so each may run only on messages of its row's type.
const content contents[] = {
    {fbs::MessageType_RadarPointCloud, "points",
     [](const fbs::Message& m, std::uint64_t& items, std::string&) {
       items = count(m.message_as_RadarPointCloud()->points());
     }},
    {fbs::MessageType_LidarPointCloud, "points",
     [](const fbs::Message& m, std::uint64_t& items, std::string& detail) {
       const auto* c = m.message_as_LidarPointCloud();
       items = count(c->points());
       if (c->encoding() == fbs::PointEncoding_compressed) {
         detail = "compressed";
         // packed_point_count throws before the assignment, so for damaged data items keeps the
         // count of plain points taken above.
         try {
           if (const auto* packed = c->packed_points())
             items = orvane::clouds::packed_point_count({packed->data(), packed->size()});
         } catch (const orvane::clouds::cloud_error&) {
           detail = "compressed, damaged";
         }
       }
       // The comma depends on what detail already holds: 0.2 gives "voxel 0.2 m" for plain points
       // and "compressed, voxel 0.2 m" for packed ones.
       if (c->voxel_size() > 0) {
         char voxel[40];
         std::snprintf(voxel, sizeof voxel, "%svoxel %g m", detail.empty() ? "" : ", ", double{c->voxel_size()});
         detail += voxel;
       }
     }},
    {fbs::MessageType_CameraFrame, nullptr,
     [](const fbs::Message& m, std::uint64_t&, std::string& detail) {
       describe_picture(m.message_as_CameraFrame()->image(), detail);
     }},
    {fbs::MessageType_FreespaceFrame, nullptr,
     [](const fbs::Message& m, std::uint64_t&, std::string& detail) {
       describe_picture(m.message_as_FreespaceFrame()->image(), detail);
     }},
    {fbs::MessageType_EntitiesList, "entities",
     [](const fbs::Message& m, std::uint64_t& items, std::string&) {
       items = count(m.message_as_EntitiesList()->entities());
     }},
    {fbs::MessageType_Localization, nullptr,
     [](const fbs::Message& m, std::uint64_t&, std::string& detail) {
       const auto* l = m.message_as_Localization();
       char text[96];
       std::snprintf(text, sizeof text, "%.6f %.6f heading %.1f", l->latitude(), l->longitude(), l->heading());
       detail = text;
     }},
};

const content* content_of(fbs::MessageType type) {
  for (const auto& c : contents)
    if (c.type == type) return &c;
  return nullptr;
}

// Every kind of the schema, in its order.
const std::vector<stream_kind>& kinds() {
  // A local static is initialised once, even with several threads calling, and the vector is not
  // changed afterwards, so pointers and spans into it stay valid.
  static const auto made = [] {
    std::vector<stream_kind> rows;
    for (const auto& row : fbs::kind_rows) {
      const auto* c = content_of(row.type);
      rows.push_back({row.name, row.type, row.item != nullptr, c ? c->items : nullptr,
                      row.forms == fbs::subscription_forms::pictures, row.forms == fbs::subscription_forms::clouds});
    }
    return rows;
  }();
  return made;
}

}  // namespace

std::span<const stream_kind> stream_kinds() { return kinds(); }

const stream_kind* find_stream_kind(fbs::MessageType type) {
  for (const auto& kind : kinds())
    if (kind.type == type) return &kind;
  return nullptr;
}

// form.image must be an offset made in this same builder, since FlatBuffers offsets mean nothing
// in another one. The generated row is used without a null test, so type must be in that table, as
// it is for rows from stream_kinds().
flatbuffers::Offset<void> stream_kind::subscription(flatbuffers::FlatBufferBuilder& builder, std::int8_t index,
                                                    const subscription_form& form) const {
  const fbs::subscription_request request{
      .index = index,
      .image = form.image,
      .encoding = form.compressed ? fbs::PointEncoding_compressed : fbs::PointEncoding_points,
      .voxel_size = form.voxel_size};
  return fbs::kind_row_of(type)->subscription(builder, request);
}

void stream_kind::describe(const fbs::Message& message, std::uint8_t& index, std::uint64_t& held,
                           std::string& detail) const {
  index = fbs::kind_row_of(type)->item_of(message);
  // A kind without an entry leaves held and detail as the caller set them, so they need starting
  // values.
  if (const auto* c = content_of(type)) c->describe(message, held, detail);
}

std::string stream_forms() {
  std::string text;
  const auto& all = kinds();
  const auto n = all.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Three kinds would read "radar:N, lidar:N[/compressed][/voxel=M] or entities": nothing before
    // the first, " or " before the last.
    if (i) text += i + 1 == n ? " or " : ", ";
    text += all[i].name;
    if (all[i].indexed) text += ":N";
    if (all[i].pictures) text += "[/jpeg|/raw]";
    if (all[i].clouds) text += "[/compressed][/voxel=M]";
  }
  return text;
}

}  // namespace orvane::probe
