#include "probe/probe_streams.hpp"

#include "clouds/cloud_packing.hpp"

#include <cstdio>

namespace orvane::probe {

namespace {

namespace fbs = orvane::fbs;
using builder = flatbuffers::FlatBufferBuilder;
using form = subscription_form;

template <typename T>
std::uint64_t count(const flatbuffers::Vector<T>* v) {
  return v ? v->size() : 0;
}

// "640x360 jpeg": the picture's size and format.
void describe_picture(const fbs::Image* image, std::string& detail) {
  if (image)
    detail = std::to_string(image->width()) + "x" + std::to_string(image->height()) + " " +
             fbs::EnumNameImageFormat(image->format());
}

// clang-format off
const stream_kind kinds[] = {
  {"radar", fbs::MessageType_RadarPointCloud, true, "points", false, false,
   [](builder& b, std::int8_t i, const form&) { return fbs::CreateRadarPointCloud(b, i).Union(); },
   [](const fbs::Message& m, std::uint8_t& index, std::uint64_t& items, std::string&) {
     const auto* c = m.message_as_RadarPointCloud();
     index = static_cast<std::uint8_t>(c->radar_index());
     items = count(c->points());
   }},
  {"lidar", fbs::MessageType_LidarPointCloud, true, "points", false, true,
   [](builder& b, std::int8_t i, const form& f) {
     return fbs::CreateLidarPointCloud(b, i, 0, f.compressed ? fbs::PointEncoding_compressed : fbs::PointEncoding_points,
                                       0, f.voxel_size).Union();
   },
   [](const fbs::Message& m, std::uint8_t& index, std::uint64_t& items, std::string& detail) {
     const auto* c = m.message_as_LidarPointCloud();
     index = static_cast<std::uint8_t>(c->lidar_index());
     items = count(c->points());
     if (c->encoding() == fbs::PointEncoding_compressed) {
       detail = "compressed";
       try {
         if (const auto* packed = c->packed_points())
           items = orvane::clouds::packed_point_count({packed->data(), packed->size()});
       } catch (const orvane::clouds::cloud_error&) {
         detail = "compressed, damaged";
       }
     }
     if (c->voxel_size() > 0) {
       char voxel[40];
       std::snprintf(voxel, sizeof voxel, "%svoxel %g m", detail.empty() ? "" : ", ", double{c->voxel_size()});
       detail += voxel;
     }
   }},
  {"camera", fbs::MessageType_CameraFrame, true, nullptr, true, false,
   [](builder& b, std::int8_t i, const form& f) { return fbs::CreateCameraFrame(b, i, f.image).Union(); },
   [](const fbs::Message& m, std::uint8_t& index, std::uint64_t&, std::string& detail) {
     index = static_cast<std::uint8_t>(m.message_as_CameraFrame()->camera_index());
     describe_picture(m.message_as_CameraFrame()->image(), detail);
   }},
  {"freespace", fbs::MessageType_FreespaceFrame, true, nullptr, true, false,
   [](builder& b, std::int8_t i, const form& f) { return fbs::CreateFreespaceFrame(b, i, f.image).Union(); },
   [](const fbs::Message& m, std::uint8_t& index, std::uint64_t&, std::string& detail) {
     index = static_cast<std::uint8_t>(m.message_as_FreespaceFrame()->camera_index());
     describe_picture(m.message_as_FreespaceFrame()->image(), detail);
   }},
  {"entities", fbs::MessageType_EntitiesList, false, "entities", false, false,
   [](builder& b, std::int8_t, const form&) { return fbs::CreateEntitiesList(b).Union(); },
   [](const fbs::Message& m, std::uint8_t&, std::uint64_t& items, std::string&) {
     items = count(m.message_as_EntitiesList()->entities());
   }},
  {"localization", fbs::MessageType_Localization, false, nullptr, false, false,
   [](builder& b, std::int8_t, const form&) { return fbs::CreateLocalization(b).Union(); },
   [](const fbs::Message& m, std::uint8_t&, std::uint64_t&, std::string& detail) {
     const auto* l = m.message_as_Localization();
     char text[96];
     std::snprintf(text, sizeof text, "%.6f %.6f heading %.1f", l->latitude(), l->longitude(), l->heading());
     detail = text;
   }},
};
// clang-format on

}  // namespace

std::span<const stream_kind> stream_kinds() { return kinds; }

const stream_kind* find_stream_kind(fbs::MessageType type) {
  for (const auto& kind : kinds)
    if (kind.type == type) return &kind;
  return nullptr;
}

std::string stream_forms() {
  std::string text;
  const auto n = std::size(kinds);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += i + 1 == n ? " or " : ", ";
    text += kinds[i].name;
    if (kinds[i].indexed) text += ":N";
    if (kinds[i].pictures) text += "[/jpeg|/raw]";
    if (kinds[i].clouds) text += "[/compressed][/voxel=M]";
  }
  return text;
}

}  // namespace orvane::probe
