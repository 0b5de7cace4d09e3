#ifndef CORVALUNE_PCM_CORVALUNE_H
#define CORVALUNE_PCM_CORVALUNE_H

#include "eq.h"

#endif
