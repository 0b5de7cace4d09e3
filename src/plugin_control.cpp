#undef NDEBUG
#include "plugin_control.h"
