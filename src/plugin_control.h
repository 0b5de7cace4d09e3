#ifndef CORVALUNE_PLUGIN_CONTROL_H
#define CORVALUNE_PLUGIN_CONTROL_H

#include "eq.h"

#endif
