// A sound card's control device as another client of the card sees it: the
// test's own handle, apart from the handles the code under test opens.
#ifndef CORVALUNE_TESTS_SUPPORT_CARD_H
#define CORVALUNE_TESTS_SUPPORT_CARD_H

#include <string>
#include <vector>

#include <alsa/asoundlib.h>

namespace corvalune_test {

// The number of the card with this id ("Loopback"), or -1 when there is none.
int find_card(const std::string &id);

// A mixer element's identity: name, index, device, subdevice.
struct Element {
    std::string name;
    unsigned int index = 0;
    unsigned int device = 0;
    unsigned int subdevice = 0;
};

// What an element looks like from outside.
struct ElementState {
    bool exists = false;
    snd_ctl_elem_type_t type = SND_CTL_ELEM_TYPE_NONE;
    unsigned int members = 0;
    long min = 0, max = 0, step = 0;
    bool readable = false, writable = false, user = false, locked = false, tlv = false;
    std::vector<long> values; // booleans as 0/1
};

class ControlClient {
public:
    explicit ControlClient(int card);
    ~ControlClient();
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    bool ok() const { return ctl_ != nullptr; }
    int open_error() const { return open_error_; }
    snd_ctl_t *handle() const { return ctl_; }

    // Elements on the card, whoever made them.
    unsigned element_count();
    ElementState state(const Element &element);
    // Writes every member; returns libasound's code.
    int write(const Element &element, const std::vector<long> &values);
    int remove(const Element &element);
    // Removes the element when it exists; 0 when it is gone afterwards.
    int remove_if_present(const Element &element);
    // Adds an element set of one, unlocked for every client.
    int add_integer(const Element &element, unsigned int members, long min, long max, long step);
    int add_boolean(const Element &element, unsigned int members);
    int lock(const Element &element);
    int unlock(const Element &element);

private:
    snd_ctl_t *ctl_ = nullptr;
    int open_error_ = 0;
};

// A mixer element identifier.
void set_mixer_id(snd_ctl_elem_id_t *id, const Element &element);

} // namespace corvalune_test

#define CORVALUNE_REQUIRE_CARD(variable, card_id)                                          \
    const int variable = ::corvalune_test::find_card(card_id);                             \
    if (variable < 0)                                                                      \
    GTEST_SKIP() << "no sound card \"" << (card_id)                                        \
                 << "\" on this machine: card tests run inside the ALSA rig (scripts/alsa-vm)"

#endif
