#ifndef CORVALUNE_PLUGIN_UTILS_H
#define CORVALUNE_PLUGIN_UTILS_H

#include "eq.h"

#endif
