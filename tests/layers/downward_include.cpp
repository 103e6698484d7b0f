// Compiled by a test only: the provider family includes a lower layer.
#include "fbs/fbs_connection.hpp"
