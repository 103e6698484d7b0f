#include "resource_store/resources.hpp"

#include "resource_store/resource_store.hpp"

namespace orvane::gui::backend {

resource_bundle embedded_resources();  // generated from the resource folder at build time

namespace {
// Made before main and destroyed after it, which removes this run's directory.
resource_store store(embedded_resources());
}  // namespace

std::filesystem::path resource_path(const char* name) { return store.path(name); }

}  // namespace orvane::gui::backend
