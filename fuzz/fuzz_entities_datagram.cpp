// Entities datagrams.
#include "providers/entities/entities_datagram.hpp"

#include <cstdlib>
#include <vector>

// Decodes the input as one datagram and aborts if more entities come out than entities_max_records
// allows.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<orvane::fbs::Entity> entities;
  orvane::gui::backend::decode_entities_datagram(data, size, entities);
  if (entities.size() > orvane::gui::backend::entities_max_records) std::abort();
  return 0;
}
