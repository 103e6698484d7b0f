#include "distribution/own.hpp"
#include "sibling.hpp"
