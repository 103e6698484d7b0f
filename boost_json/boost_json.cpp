// Boost.JSON, built here once from its headers (Debian ships no library of
// it), for every target that reads or writes JSON.
#include <boost/json/src.hpp>
