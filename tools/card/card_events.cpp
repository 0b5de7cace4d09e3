/*
 * Opens a card's ALSA control device, subscribes to its events and reduces what poll reports to
 * one answer: whether a mixer element was concerned. The caller polls the array from descriptors()
 * and hands it, with poll's results filled in, to drain(), which empties the queue. Both work on
 * the one handle that the constructor sets up, and drain() reuses its event buffer for each read.
 */
#include "card/card_events.h"

#include <alsa/asoundlib.h>
#include <string>

#include "card/card.h"
#include "core/cli.h"

namespace corvalune::tool {

struct card_events::handle {
    snd_ctl_t *ctl = nullptr;
    snd_ctl_event_t *event = nullptr;
    // Also runs when the constructor throws halfway, because handle_ is fully built by then; the
    // null checks cover the steps not reached.
    ~handle()
    {
        if (event)
            snd_ctl_event_free(event);
        if (ctl)
            snd_ctl_close(ctl);
    }
};

card_events::card_events(int card) : handle_(std::make_unique<handle>())
{
    const std::string device = "hw:" + std::to_string(card);
    int err = snd_ctl_open(&handle_->ctl, device.c_str(), SND_CTL_NONBLOCK);
    if (err >= 0)
        err = snd_ctl_subscribe_events(handle_->ctl, 1);
    if (err >= 0)
        err = snd_ctl_event_malloc(&handle_->event);
    if (err < 0)
        throw tool_error("cannot follow the controls of card " + std::to_string(card) + " (" +
                         device + "): " + snd_strerror(err) + permission_hint(card));
}

// Defined here because unique_ptr needs the complete handle type to delete it.
card_events::~card_events() = default;

std::vector<pollfd> card_events::descriptors() const
{
    const int count = snd_ctl_poll_descriptors_count(handle_->ctl);
    std::vector<pollfd> fds(count > 0 ? static_cast<std::size_t>(count) : 0);
    const int filled = snd_ctl_poll_descriptors(handle_->ctl, fds.data(),
                                                static_cast<unsigned int>(fds.size()));
    // An error, returned as a negative count, becomes an empty list.
    fds.resize(filled > 0 ? static_cast<std::size_t>(filled) : 0);
    return fds;
}

bool card_events::drain(pollfd *fds, std::size_t count)
{
    unsigned short revents = 0;
    snd_ctl_poll_descriptors_revents(handle_->ctl, fds, static_cast<unsigned int>(count),
                                     &revents);
    // A card that went away stays readable with an error for ever.
    if (revents & (POLLERR | POLLHUP | POLLNVAL))
        throw tool_error("the card's controls went away");
    if (!(revents & POLLIN))
        return false;
    bool mixer = false;
    // The handle is non-blocking: the read ends with -EAGAIN once all are read.
    while (snd_ctl_read(handle_->ctl, handle_->event) > 0) {
        if (snd_ctl_event_get_type(handle_->event) == SND_CTL_EVENT_ELEM &&
            snd_ctl_event_elem_get_interface(handle_->event) == SND_CTL_ELEM_IFACE_MIXER)
            mixer = true;
    }
    return mixer;
}

} // namespace corvalune::tool
