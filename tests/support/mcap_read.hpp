#pragma once
// Reading MCAP recordings in tests with an independent reader: @mcap/core
// from the viewer's pinned npm packages, run by Node
// (viewer/test/mcap_read.mjs), which prints what it found as JSON.

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace orvane::test {

using ptree = boost::property_tree::ptree;

// What the independent reader found, or nothing when it is not installed
// (the test is then skipped).
struct reading {
  int status = 0;
  ptree json;
};

inline reading read_with_node(const std::string& file, bool streamed = false, bool all = false) {
  const std::string command = "node " ORVANE_SOURCE_DIR "/viewer/test/mcap_read.mjs '" + file + "'" +
                              (streamed ? " --stream" : "") + (all ? " --all" : "") + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    reading r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}};
    if (r.status == 77) return r;
    std::istringstream in(out);
    try {
      boost::property_tree::read_json(in, r.json);
    } catch (const std::exception&) {
      ADD_FAILURE() << "the reader wrote no JSON: " << out;
    }
    return r;
  }
  ADD_FAILURE() << "cannot run node";
  return {};
}

// The channel of `topic` in what the reader found, or null.
inline const ptree* channel(const ptree& json, const std::string& topic) {
  for (const auto& [_, c] : json.get_child("channels"))
    if (c.get<std::string>("topic") == topic) return &c;
  return nullptr;
}

}  // namespace orvane::test
