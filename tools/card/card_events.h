// A card's control events: a handle that the kernel tells of every change
// to an element (a value written, an element added or removed), for a
// program that waits on it in its poll loop beside other descriptors.
#ifndef CORVALUNE_TOOLS_CARD_EVENTS_H
#define CORVALUNE_TOOLS_CARD_EVENTS_H

#include <cstddef>
#include <memory>
#include <poll.h>
#include <vector>

namespace corvalune::tool {

class card_events {
public:
    // Opens "hw:CARD" and subscribes to its events. Throws tool_error.
    explicit card_events(int card);
    ~card_events();
    card_events(const card_events &) = delete;
    card_events &operator=(const card_events &) = delete;

    // The descriptors to poll, for reading.
    std::vector<pollfd> descriptors() const;

    // After poll: reads every event that is waiting on the `count`
    // descriptors at `fds` (those above, with poll's answers), without blocking; true when
    // one of them concerned a mixer element (any element of the card may be
    // one of ours, or become one). Throws tool_error when the card has gone.
    bool drain(pollfd *fds, std::size_t count);

private:
    struct handle;
    std::unique_ptr<handle> handle_;
};

} // namespace corvalune::tool

#endif
