#include "viewer/viewer_pages.hpp"

namespace orvane::viewer {

extern const char* const index_html;  // generated at build time
extern const char* const viewer_js;
extern const char* const cloud_worker_js;
extern const char* const video_worker_js;

orvane::ws::http_files viewer_pages() {
  const orvane::ws::http_file page{"text/html; charset=utf-8", index_html};
  return {{"/", page},
          {"/index.html", page},
          {"/viewer.js", {"text/javascript; charset=utf-8", viewer_js}},
          {"/cloud_worker.js", {"text/javascript; charset=utf-8", cloud_worker_js}},
          {"/video_worker.js", {"text/javascript; charset=utf-8", video_worker_js}}};
}

}  // namespace orvane::viewer
