#pragma once
// The Localization message every localization source sends.

#include "fbs/orvane_generated.h"

namespace orvane::gui::backend {

// A finished Message holding a Localization. Latitude and longitude are left
// out when exactly 0 and `precise` when false (the schema's defaults);
// the heading, NaN when unknown, is always written.
inline flatbuffers::FlatBufferBuilder localization_message(double latitude, double longitude, double heading,
                                                           bool precise) {
  flatbuffers::FlatBufferBuilder builder(128);
  orvane::fbs::LocalizationBuilder localization(builder);
  localization.add_heading(heading);
  localization.add_longitude(longitude);
  localization.add_latitude(latitude);
  localization.add_precise(precise);
  const auto table = localization.Finish();
  builder.Finish(orvane::fbs::CreateMessage(builder, orvane::fbs::MessageType_Localization, table.Union()));
  return builder;
}

}  // namespace orvane::gui::backend
