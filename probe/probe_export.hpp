#pragma once
// orvane_probe export: a copy of a server's recording in the published
// Foxglove schemas.

#include "probe/probe_options.hpp"

#include <iosfwd>

namespace orvane::probe {

// Writes options.output from options.input: every channel of the server's
// messages whose kind has a Foxglove schema, each message converted (raw
// pictures encoded as JPEG) with its log and publish times; channels of no
// such kind are left out, and said so on `report`. Returns the exit status
// (see usage()): 1 when some messages could not be converted or the input
// was damaged, 3 when a file cannot be read or written.
int export_recording(const export_options& options, std::ostream& report);

}  // namespace orvane::probe
