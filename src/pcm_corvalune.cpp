#undef NDEBUG
#include "pcm_corvalune.h"
