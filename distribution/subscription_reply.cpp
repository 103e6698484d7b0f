/*
 * Builds the reply that tells a client which form of a stream it was given or why it was refused,
 * and recognises such replies later. The first overload writes the FlatBuffers message; the second
 * takes type and index from a message of the stream, and reply_for unpacks a finished reply and
 * builds it again for another form. Kind names and types are translated through the generated kind
 * table in both directions.
 */
#include "distribution/subscription_reply.hpp"

#include "fbs/stream_kinds_generated.h"

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

namespace {

fbs::ImageFormat format_of(picture_request picture) {
  switch (picture) {
    case picture_request::h264: return fbs::ImageFormat_h264;
    case picture_request::vp8: return fbs::ImageFormat_vp8;
    case picture_request::vp9: return fbs::ImageFormat_vp9;
    case picture_request::jpeg: return fbs::ImageFormat_jpeg;
    // Here as_sent and raw both read as passthrough.
    default: return fbs::ImageFormat_passthrough;
  }
}

fbs::VideoLayer layer_of(const stream_request& form) {
  // Without h264 the layer is by_link, whatever form.layer holds: a vp8 request with its default
  // full layer still says by_link.
  if (form.picture != picture_request::h264) return fbs::VideoLayer_by_link;
  switch (form.layer) {
    case video_layer::full: return fbs::VideoLayer_full;
    case video_layer::low: return fbs::VideoLayer_low;
    default: return fbs::VideoLayer_by_link;
  }
}

}  // namespace

orvane::ws::shared_message subscription_reply(fbs::MessageType type, std::uint8_t index, const stream_request& form,
                                              const std::string& refused) {
  flatbuffers::FlatBufferBuilder builder(128 + refused.size());
  const auto* row = fbs::kind_row_of(type);
  // Strings must be finished before the table that refers to them is begun, as FlatBuffers does
  // not nest them. A zero offset leaves `refused` out of the table, which is how acceptance is
  // told.
  const auto kind = builder.CreateString(row ? row->name : "");
  const auto reason = refused.empty() ? 0 : builder.CreateString(refused);
  const auto reply = fbs::CreateSubscriptionReply(builder, kind, index, format_of(form.picture), layer_of(form), reason);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_SubscriptionReply, reply.Union()));
  return orvane::ws::shared_message::copy_of(builder.GetBufferPointer(), builder.GetSize());
}

orvane::ws::shared_message subscription_reply(const fbs::Message& message, const stream_request& form,
                                              const std::string& refused) {
  const auto* row = fbs::kind_row_of(message.message_type());
  return subscription_reply(message.message_type(), row ? row->item_of(message) : 0, form, refused);
}

orvane::ws::shared_message reply_for(const orvane::ws::shared_message& reply, const stream_request& form) {
  const auto* message = fbs::GetMessage(reply.data());
  const auto* r = message->message_as_SubscriptionReply();
  const auto* row = r && r->kind() ? fbs::kind_row_named(r->kind()->str()) : nullptr;
  // A message that is no reply, or whose kind is absent or unknown, goes back unchanged.
  if (!row) return reply;
  return subscription_reply(row->type, r->index(), form, r->refused() ? r->refused()->str() : std::string());
}

bool is_subscription_reply(const orvane::ws::shared_message& message) {
  // The cheap tests come first, so a stream's own messages are never put through the verifier.
  if (message.stream() != orvane::ws::no_stream || !message.data()) return false;
  flatbuffers::Verifier verifier(message.data(), message.size());
  return fbs::VerifyMessageBuffer(verifier) &&
         fbs::GetMessage(message.data())->message_type() == fbs::MessageType_SubscriptionReply;
}

}  // namespace orvane::gui::backend
