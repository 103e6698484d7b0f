#pragma once
// The viewer's page and script, as files the server answers to HTTP GETs.

#include "ws/server.hpp"

namespace orvane::viewer {

// "/" and "/index.html": the page; "/viewer.js": its script.
orvane::ws::http_files viewer_pages();

}  // namespace orvane::viewer
