// Slave chains and control lists: up to four PCMs, p0 to p3, each of type
// corvalune, plug or null, each corvalune or plug naming one of the four as
// its slave (itself included), so that chains may end on a null PCM or lead
// back into themselves; every corvalune PCM carries a control list built
// from the bytes. The application opens p0 and, when that succeeds, plays a
// few periods through it.
//
// The input is LAYOUT and then, per PCM, PICK LENGTH TREE: PICK chooses the
// type (bits 0-1: corvalune, corvalune, plug, null), the slave (bits 2-3)
// and whether the definitions without a card are put on the dummy card
// (bit 4); TREE, LENGTH bytes long, is the PCM's "controls" compound in the
// byte format of fuzz_support.h (libasound's text parser never sees fuzzed
// bytes). LAYOUT's bits 0-1 say how many PCMs there are, less one; a PCM
// past the end of the input is of type null.
//
// Inside the ALSA rig the dummy card ("Dummy") is there and controls are
// made on it; elsewhere control creation stops at the missing card.
//
// The outcome is judged by what the chain is: one that leads back into
// itself is refused (the plugin's guard, or libasound's for plugs alone);
// one that ends on null with no control definitions opens. A refused open
// leaves no handle and no new element on the dummy card. The harness
// removes the elements an open made, so the card never fills up.
#include <dlfcn.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

using corvalune_fuzz::build_config;
using corvalune_fuzz::config_ptr;
using corvalune_fuzz::error_reports;
using corvalune_fuzz::fail;
using corvalune_fuzz::load_fixed_config;

enum class pcm_kind { corvalune, plug, null };

struct chain_pcm {
    pcm_kind kind = pcm_kind::null;
    int slave = 0;
    bool on_dummy = false;
    config_ptr controls;
};

// The user elements on the dummy card, by numeric id; empty without the card.
std::set<unsigned> dummy_elements(snd_ctl_t *ctl)
{
    std::set<unsigned> ids;
    if (ctl == nullptr)
        return ids;
    snd_ctl_elem_list_t *list;
    snd_ctl_elem_list_alloca(&list);
    if (snd_ctl_elem_list(ctl, list) < 0)
        fail("listing the dummy card's elements");
    const unsigned count = snd_ctl_elem_list_get_count(list);
    if (snd_ctl_elem_list_alloc_space(list, count) < 0)
        fail("room for the element list");
    if (snd_ctl_elem_list(ctl, list) < 0)
        fail("listing the dummy card's elements");
    for (unsigned i = 0; i < snd_ctl_elem_list_get_used(list); ++i)
        ids.insert(snd_ctl_elem_list_get_numid(list, i));
    snd_ctl_elem_list_free_space(list);
    return ids;
}

void remove_new_elements(snd_ctl_t *ctl, const std::set<unsigned> &before)
{
    for (const unsigned numid : dummy_elements(ctl)) {
        if (before.count(numid) != 0)
            continue;
        snd_ctl_elem_id_t *id;
        snd_ctl_elem_id_alloca(&id);
        snd_ctl_elem_id_set_numid(id, numid);
        snd_ctl_elem_unlock(ctl, id);
        snd_ctl_elem_remove(ctl, id);
    }
}

snd_ctl_t *dummy_card = nullptr;

// The definition of one PCM, added to the tree node by node.
void add_pcm(snd_config_t *pcms, int index, chain_pcm &p, int dummy_index)
{
    const std::string name = "p" + std::to_string(index);
    snd_config_t *pcm = nullptr, *leaf = nullptr, *slave = nullptr;
    static const char *const kTypes[] = {"corvalune", "plug", "null"};
    if (snd_config_make_compound(&pcm, name.c_str(), 0) < 0 || snd_config_add(pcms, pcm) < 0 ||
        snd_config_imake_string(&leaf, "type", kTypes[static_cast<int>(p.kind)]) < 0 ||
        snd_config_add(pcm, leaf) < 0)
        fail("a PCM of the chain");
    if (p.kind == pcm_kind::null)
        return;
    const std::string slave_name = "p" + std::to_string(p.slave);
    if (snd_config_make_compound(&slave, "slave", 0) < 0 || snd_config_add(pcm, slave) < 0 ||
        snd_config_imake_string(&leaf, "pcm", slave_name.c_str()) < 0 ||
        snd_config_add(slave, leaf) < 0)
        fail("a slave of the chain");
    if (p.kind != pcm_kind::corvalune || !p.controls)
        return;
    snd_config_t *controls = p.controls.release();
    if (snd_config_set_id(controls, "controls") < 0 || snd_config_add(pcm, controls) < 0)
        fail("a control list");
    if (!p.on_dummy || dummy_index < 0)
        return;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, controls) {
        snd_config_t *definition = snd_config_iterator_entry(i);
        snd_config_t *card = nullptr;
        if (snd_config_get_type(definition) != SND_CONFIG_TYPE_COMPOUND ||
            snd_config_search(definition, "card", &card) >= 0)
            continue;
        if (snd_config_imake_integer(&card, "card", dummy_index) < 0 ||
            snd_config_add(definition, card) < 0)
            fail("the dummy card of a definition");
    }
}

bool has_definitions(const chain_pcm &p)
{
    if (p.kind != pcm_kind::corvalune || !p.controls)
        return false;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, p.controls.get()) return true;
    return false;
}

void play_periods(snd_pcm_t *pcm)
{
    snd_pcm_hw_params_t *params;
    snd_pcm_hw_params_alloca(&params);
    snd_pcm_uframes_t period = 64;
    if (!corvalune_fuzz::choose_plain_hw_params(pcm, params, SND_PCM_FORMAT_S16_LE, 48000, 2,
                                                &period))
        fail("a chain over null refused plain hardware parameters");
    if (snd_pcm_hw_params(pcm, params) < 0)
        fail("a chain over null refused S16_LE at 48 kHz");
    std::vector<int16_t> block(period * 2, 1000);
    for (int n = 0; n < 3; ++n)
        if (snd_pcm_writei(pcm, block.data(), period) != static_cast<snd_pcm_sframes_t>(period))
            fail("a period through the chain");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    error_reports::install();
    if (dlopen(CORVALUNE_MODULE_PATH, RTLD_NOW) == nullptr)
        fail("cannot load the module", dlerror());
    const int dummy = snd_card_get_index("Dummy");
    if (dummy >= 0) {
        const std::string device = "hw:" + std::to_string(dummy);
        if (snd_ctl_open(&dummy_card, device.c_str(), 0) < 0)
            dummy_card = nullptr;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1)
        return 0;
    const int count = (bytes[0] & 3) + 1;
    std::string_view rest(reinterpret_cast<const char *>(bytes + 1), size - 1);
    std::vector<chain_pcm> chain(static_cast<size_t>(count));
    for (chain_pcm &p : chain) {
        const uint8_t pick = rest.empty() ? 3 : static_cast<uint8_t>(rest[0]);
        const size_t length = rest.size() > 1 ? static_cast<uint8_t>(rest[1]) : 0;
        rest.remove_prefix(std::min<size_t>(rest.size(), 2));
        const std::string_view tree_bytes = rest.substr(0, length);
        rest.remove_prefix(tree_bytes.size());
        static const pcm_kind kKinds[] = {pcm_kind::corvalune, pcm_kind::corvalune, pcm_kind::plug,
                                          pcm_kind::null};
        p.kind = kKinds[pick & 3];
        p.slave = ((pick >> 2) & 3) % count;
        p.on_dummy = (pick & 0x10) != 0;
        if (p.kind == pcm_kind::corvalune && !tree_bytes.empty()) {
            config_ptr tree = build_config(tree_bytes);
            snd_config_t *controls = nullptr;
            if (snd_config_make_compound(&controls, "controls", 0) < 0)
                fail("a control list");
            p.controls.reset(controls);
            // The top node's children are the definitions.
            snd_config_iterator_t i, next;
            snd_config_for_each(i, next, tree.get()) {
                snd_config_t *definition = snd_config_iterator_entry(i);
                snd_config_remove(definition);
                corvalune_fuzz::add_replacing(controls, definition);
            }
        }
    }

    // Where the chain from p0 goes: it ends on a null PCM or comes back.
    std::vector<bool> seen(chain.size(), false);
    bool loops = false, definitions = false;
    for (int at = 0;; at = chain[static_cast<size_t>(at)].slave) {
        const chain_pcm &p = chain[static_cast<size_t>(at)];
        if (seen[static_cast<size_t>(at)]) {
            loops = true;
            break;
        }
        seen[static_cast<size_t>(at)] = true;
        definitions = definitions || has_definitions(p);
        if (p.kind == pcm_kind::null)
            break;
    }

    const std::string base = std::string("pcm_type.corvalune { lib \"") + CORVALUNE_MODULE_PATH +
                             "\" }\npcm.placeholder { type null }\n";
    config_ptr root = load_fixed_config(base);
    snd_config_t *pcms = nullptr;
    if (!root || snd_config_search(root.get(), "pcm", &pcms) < 0)
        fail("the fixed part of the configuration");
    const int dummy_index = dummy_card != nullptr ? snd_card_get_index("Dummy") : -1;
    for (int i = 0; i < count; ++i)
        add_pcm(pcms, i, chain[static_cast<size_t>(i)], dummy_index);

    const std::set<unsigned> before = dummy_elements(dummy_card);
    error_reports::reset();
    snd_pcm_t *pcm = nullptr;
    const int err = snd_pcm_open_lconf(&pcm, "p0", SND_PCM_STREAM_PLAYBACK, 0, root.get());
    if (err < 0) {
        if (pcm != nullptr)
            fail("a failed open left a handle");
        if (!loops && !definitions)
            fail("a chain over null was refused", std::to_string(err));
        if (dummy_elements(dummy_card) != before)
            fail("a refused open left an element on the card");
        return 0;
    }
    if (loops)
        fail("a chain that leads back into itself opened");
    play_periods(pcm);
    if (snd_pcm_close(pcm) < 0)
        fail("close");
    remove_new_elements(dummy_card, before);
    return 0;
}
