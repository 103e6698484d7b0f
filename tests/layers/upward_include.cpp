// Compiled by a test only, which expects it to fail: the provider family
// reaching up to a provider.
#include "providers/radar/radar_udp_provider.hpp"
