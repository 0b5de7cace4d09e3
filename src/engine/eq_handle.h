// The engine state as a C++ handle, for the engine's C++ callers (the
// plugin's init, the tools, the tests): std::unique_ptr with
// eq_free_eq_state as its deleter.
#ifndef CORVALUNE_EQ_HANDLE_H
#define CORVALUNE_EQ_HANDLE_H

#include <memory>

#include "eq.h"

namespace corvalune {

struct eq_state_deleter {
    void operator()(eq_state *eq) const
    {
        if (eq)
            eq_free_eq_state(eq);
    }
};
using eq_state_ptr = std::unique_ptr<eq_state, eq_state_deleter>;

} // namespace corvalune

#endif
