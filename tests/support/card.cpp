#include "support/card.h"

#include <cerrno>
#include <memory>

#include "support/handles.h"

namespace corvalune_test {

namespace {

using IdPtr = ElemIdPtr;
using InfoPtr = ElemInfoPtr;
using ValuePtr = ElemValuePtr;

IdPtr make_id(const Element &element)
{
    snd_ctl_elem_id_t *id = nullptr;
    snd_ctl_elem_id_malloc(&id);
    set_mixer_id(id, element);
    return IdPtr(id);
}

InfoPtr make_info(const snd_ctl_elem_id_t *id)
{
    snd_ctl_elem_info_t *info = nullptr;
    snd_ctl_elem_info_malloc(&info);
    snd_ctl_elem_info_set_id(info, id);
    return InfoPtr(info);
}

} // namespace

void set_mixer_id(snd_ctl_elem_id_t *id, const Element &element)
{
    snd_ctl_elem_id_clear(id);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, element.name.c_str());
    snd_ctl_elem_id_set_index(id, element.index);
    snd_ctl_elem_id_set_device(id, element.device);
    snd_ctl_elem_id_set_subdevice(id, element.subdevice);
}

int find_card(const std::string &id)
{
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        char name[32];
        snprintf(name, sizeof(name), "hw:%d", card);
        snd_ctl_t *ctl = nullptr;
        if (snd_ctl_open(&ctl, name, 0) < 0)
            continue;
        snd_ctl_card_info_t *info = nullptr;
        snd_ctl_card_info_malloc(&info);
        bool match = false;
        if (snd_ctl_card_info(ctl, info) == 0)
            match = id == snd_ctl_card_info_get_id(info);
        snd_ctl_card_info_free(info);
        snd_ctl_close(ctl);
        if (match)
            return card;
    }
    return -1;
}

ControlClient::ControlClient(int card)
{
    char name[32];
    snprintf(name, sizeof(name), "hw:%d", card);
    open_error_ = snd_ctl_open(&ctl_, name, 0);
    if (open_error_ < 0)
        ctl_ = nullptr;
}

ControlClient::~ControlClient()
{
    if (ctl_ != nullptr)
        snd_ctl_close(ctl_);
}

unsigned ControlClient::element_count()
{
    snd_ctl_elem_list_t *list;
    snd_ctl_elem_list_alloca(&list);
    if (snd_ctl_elem_list(ctl_, list) < 0)
        return 0;
    return snd_ctl_elem_list_get_count(list);
}

ElementState ControlClient::state(const Element &element)
{
    ElementState state;
    IdPtr id = make_id(element);
    InfoPtr info = make_info(id.get());
    if (snd_ctl_elem_info(ctl_, info.get()) < 0)
        return state;
    state.exists = true;
    state.type = snd_ctl_elem_info_get_type(info.get());
    state.members = snd_ctl_elem_info_get_count(info.get());
    if (state.type == SND_CTL_ELEM_TYPE_INTEGER) {
        state.min = snd_ctl_elem_info_get_min(info.get());
        state.max = snd_ctl_elem_info_get_max(info.get());
        state.step = snd_ctl_elem_info_get_step(info.get());
    }
    state.readable = snd_ctl_elem_info_is_readable(info.get());
    state.writable = snd_ctl_elem_info_is_writable(info.get());
    state.user = snd_ctl_elem_info_is_user(info.get());
    state.locked = snd_ctl_elem_info_is_locked(info.get());
    state.tlv = snd_ctl_elem_info_is_tlv_readable(info.get());

    snd_ctl_elem_value_t *raw = nullptr;
    snd_ctl_elem_value_malloc(&raw);
    ValuePtr value(raw);
    snd_ctl_elem_value_set_id(value.get(), id.get());
    if (snd_ctl_elem_read(ctl_, value.get()) == 0) {
        for (unsigned int m = 0; m < state.members; ++m) {
            state.values.push_back(state.type == SND_CTL_ELEM_TYPE_BOOLEAN
                                       ? snd_ctl_elem_value_get_boolean(value.get(), m)
                                       : snd_ctl_elem_value_get_integer(value.get(), m));
        }
    }
    return state;
}

int ControlClient::write(const Element &element, const std::vector<long> &values)
{
    IdPtr id = make_id(element);
    InfoPtr info = make_info(id.get());
    int err = snd_ctl_elem_info(ctl_, info.get());
    if (err < 0)
        return err;
    const bool boolean = snd_ctl_elem_info_get_type(info.get()) == SND_CTL_ELEM_TYPE_BOOLEAN;
    snd_ctl_elem_value_t *raw = nullptr;
    snd_ctl_elem_value_malloc(&raw);
    ValuePtr value(raw);
    snd_ctl_elem_value_set_id(value.get(), id.get());
    for (unsigned int m = 0; m < values.size(); ++m) {
        if (boolean)
            snd_ctl_elem_value_set_boolean(value.get(), m, values[m]);
        else
            snd_ctl_elem_value_set_integer(value.get(), m, values[m]);
    }
    return snd_ctl_elem_write(ctl_, value.get());
}

int ControlClient::remove(const Element &element)
{
    IdPtr id = make_id(element);
    return snd_ctl_elem_remove(ctl_, id.get());
}

int ControlClient::remove_if_present(const Element &element)
{
    if (!state(element).exists)
        return 0;
    return remove(element);
}

int ControlClient::add_integer(const Element &element, unsigned int members, long min, long max,
                               long step)
{
    IdPtr id = make_id(element);
    InfoPtr info = make_info(id.get());
    int err = snd_ctl_add_integer_elem_set(ctl_, info.get(), 1, members, min, max, step);
    if (err < 0)
        return err;
    return snd_ctl_elem_unlock(ctl_, id.get());
}

int ControlClient::add_boolean(const Element &element, unsigned int members)
{
    IdPtr id = make_id(element);
    InfoPtr info = make_info(id.get());
    int err = snd_ctl_add_boolean_elem_set(ctl_, info.get(), 1, members);
    if (err < 0)
        return err;
    return snd_ctl_elem_unlock(ctl_, id.get());
}

int ControlClient::lock(const Element &element)
{
    IdPtr id = make_id(element);
    return snd_ctl_elem_lock(ctl_, id.get());
}

int ControlClient::unlock(const Element &element)
{
    IdPtr id = make_id(element);
    return snd_ctl_elem_unlock(ctl_, id.get());
}

} // namespace corvalune_test
