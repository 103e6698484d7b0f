#include "viewer/viewer_pages.hpp"

namespace orvane::viewer {

extern const char* const index_html;  // generated at build time
extern const char* const viewer_js;
extern const char* const cloud_worker_js;
extern const char* const video_worker_js;

namespace {
// A script of the page, which needs no access token: a page cannot ask for
// its scripts with one, and they hold no data.
orvane::ws::http_file script(std::string_view body) {
  orvane::ws::http_file file{"text/javascript; charset=utf-8", body};
  file.open = true;
  return file;
}
}  // namespace

orvane::ws::http_files viewer_pages() {
  const orvane::ws::http_file page{"text/html; charset=utf-8", index_html};
  return {{"/", page},
          {"/index.html", page},
          {"/viewer.js", script(viewer_js)},
          {"/cloud_worker.js", script(cloud_worker_js)},
          {"/video_worker.js", script(video_worker_js)}};
}

}  // namespace orvane::viewer
