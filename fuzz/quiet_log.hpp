#pragma once
// Fuzz targets log nothing: the records are tested elsewhere, and writing
// them would only slow the search.

#include <boost/log/core.hpp>

namespace orvane::fuzz {

inline void quiet_log() {
  static const bool once = [] {
    boost::log::core::get()->set_logging_enabled(false);
    return true;
  }();
  (void)once;
}

}  // namespace orvane::fuzz
