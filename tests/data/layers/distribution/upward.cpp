#include "distribution/own.hpp"
#include "fbs/allowed.hpp"
#include "app/composition_root.hpp"
#include "../app/relative.hpp"
