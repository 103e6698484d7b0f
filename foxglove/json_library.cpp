// Boost.JSON, built here from its headers: Debian ships no library of it.
#include <boost/json/src.hpp>
