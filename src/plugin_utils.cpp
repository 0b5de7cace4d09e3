#undef NDEBUG
#include "plugin_utils.h"
