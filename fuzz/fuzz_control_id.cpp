// The control definitions: a configuration tree built from the fuzzer's
// bytes (fuzz_support.h says why it is built, not parsed from text), taken
// as one definition (the whole tree) and as a "controls" block (each node at
// the top is one definition, copied into a definition list first, as the
// open entry does).
//
// Each definition is also judged here, key by key, by the rules users write
// them by: which keys are known, what type each must have, "count" 1 or 2,
// numbers within 32 bits, a required "name" of 1 to 43 characters, the later
// of two keys winning. The parser must reach
// the same verdict with the same code and the same one report, and on
// success give the element identity, card and member count that the
// definition says.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "plugin_control.h"

namespace {

using corvalune_fuzz::error_reports;
using corvalune_fuzz::fail;

constexpr const char *kParser = "plugin_control_parse_control_id";

struct verdict {
    int result = 0;
    std::optional<std::string> report; // the parser's own report, if any
    // Meaningful after success only.
    snd_ctl_elem_iface_t iface = SND_CTL_ELEM_IFACE_MIXER;
    std::string name;
    unsigned index = 0, device = 0, subdevice = 0;
    int card = -1;
    int count = 2;
};

std::string key_of(snd_config_t *node)
{
    const char *id = nullptr;
    return snd_config_get_id(node, &id) >= 0 && id != nullptr ? id : "";
}

// A number, also one libasound keeps as a 64-bit integer.
int read_number(snd_config_t *node, long long *number)
{
    long value;
    if (snd_config_get_integer(node, &value) >= 0) {
        *number = value;
        return 0;
    }
    return snd_config_get_integer64(node, number);
}

// Each judge_ step below returns false when it refuses the definition, with
// the refusal in v.

// Refuses v with result and, when the parser reports one, report.
bool refuse(verdict &v, int result, std::optional<std::string> report = std::nullopt)
{
    v.result = result;
    v.report = std::move(report);
    return false;
}

// "card": a number or a name libasound knows.
bool judge_card(snd_config_t *node, verdict &v)
{
    long long number;
    const char *text;
    if (read_number(node, &number) >= 0) {
        // A number that an int cannot hold names no card.
        if (number < INT_MIN || number > INT_MAX)
            return refuse(v, -EINVAL, "Invalid card number " + std::to_string(number));
        v.card = static_cast<int>(number);
    } else if (int err = snd_config_get_string(node, &text); err < 0) {
        return refuse(v, err, "Invalid field card");
    } else if (int card = snd_card_get_index(text); card < 0) {
        return refuse(v, card, std::string("Cannot get index for ") + text);
    } else {
        v.card = card;
    }
    return true;
}

// "index", "device", "subdevice" and "count": numbers.
bool judge_number(snd_config_t *node, const std::string &key, verdict &v, long long &device,
                  long long &subdevice)
{
    long long number;
    if (int err = read_number(node, &number); err < 0)
        return refuse(v, err, "field " + key + " is not an integer");
    // The identifier holds 32 bits: the parser refuses what it would
    // cut to another element's.
    if (key != "count" && (number < INT_MIN || number > static_cast<long long>(UINT_MAX)))
        return refuse(v, -EINVAL, "Invalid " + key + " " + std::to_string(number));
    if (key == "index")
        v.index = static_cast<unsigned>(number);
    else if (key == "device")
        device = number;
    else if (key == "subdevice")
        subdevice = number;
    else if (number != 1 && number != 2)
        return refuse(v, -EINVAL, "Invalid count " + std::to_string(number));
    else
        v.count = static_cast<int>(number);
    return true;
}

// One key of the definition; the later of two keys wins.
bool judge_key(snd_config_t *node, const std::string &key, verdict &v, bool &named,
               long long &device, long long &subdevice)
{
    if (key == "comment")
        return true;
    if (key == "card")
        return judge_card(node, v);
    if (key == "iface" || key == "interface") {
        const int iface = snd_config_get_ctl_iface(node);
        if (iface < 0)
            return refuse(v, iface);
        v.iface = static_cast<snd_ctl_elem_iface_t>(iface);
        return true;
    }
    if (key == "name") {
        const char *text;
        if (int err = snd_config_get_string(node, &text); err < 0)
            return refuse(v, err, "field name is not a string");
        v.name = text;
        named = true;
        return true;
    }
    if (key == "index" || key == "device" || key == "subdevice" || key == "count")
        return judge_number(node, key, v, device, subdevice);
    return refuse(v, -EINVAL, "Unknown field " + key);
}

// The name, once every key is read: required, not empty, at most 43
// characters, as an element name.
bool judge_name(bool named, verdict &v)
{
    if (!named)
        return refuse(v, -EINVAL, "Missing control name");
    if (v.name.empty())
        return refuse(v, -EINVAL, "Empty control name");
    if (v.name.size() > 43)
        return refuse(v, -EINVAL,
                      "Control name too long (" + std::to_string(v.name.size()) +
                          " characters, at most 43): " + v.name);
    return true;
}

verdict judge(snd_config_t *definition)
{
    verdict v;
    if (snd_config_get_type(definition) != SND_CONFIG_TYPE_COMPOUND) {
        // Not a definition at all: refused (how it is reported is the
        // parser's choice).
        v.result = -EINVAL;
        return v;
    }
    bool named = false;
    long long device = -1, subdevice = -1;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, definition) {
        snd_config_t *node = snd_config_iterator_entry(i);
        if (!judge_key(node, key_of(node), v, named, device, subdevice))
            return v;
    }
    if (!judge_name(named, v))
        return v;
    v.device = device < 0 ? 0 : static_cast<unsigned>(device);
    v.subdevice = subdevice < 0 ? 0 : static_cast<unsigned>(subdevice);
    return v;
}

void check_parse(snd_config_t *definition)
{
    const verdict want = judge(definition);

    snd_ctl_elem_id_t *id;
    snd_ctl_elem_id_alloca(&id);
    int card = 12345, count = 12345;
    error_reports::reset();
    const int result = plugin_control_parse_control_id(definition, id, &card, &count);

    const std::string key = key_of(definition);
    if (result != want.result)
        fail("parse result", key + ": " + std::to_string(result) + " instead of " +
                                 std::to_string(want.result));
    std::vector<std::string> reports;
    for (const auto &r : error_reports::reports)
        if (r.first == kParser)
            reports.push_back(r.second);
    if (result == 0) {
        if (!reports.empty())
            fail("a report on success", reports.front());
        if (snd_ctl_elem_id_get_interface(id) != want.iface)
            fail("interface", key);
        if (want.name != snd_ctl_elem_id_get_name(id))
            fail("name", key);
        if (snd_ctl_elem_id_get_index(id) != want.index)
            fail("index", key);
        if (snd_ctl_elem_id_get_device(id) != want.device)
            fail("device", key);
        if (snd_ctl_elem_id_get_subdevice(id) != want.subdevice)
            fail("subdevice", key);
        if (snd_ctl_elem_id_get_numid(id) != 0)
            fail("a numeric id was set", key);
        if (card != want.card)
            fail("card", key);
        if (count != want.count)
            fail("count", key);
        return;
    }
    if (want.report) {
        if (reports.size() != 1 || reports.front() != *want.report)
            fail("report", key + ": want \"" + *want.report + "\", got " +
                               std::to_string(reports.size()) + " reports" +
                               (reports.empty() ? "" : ", first \"" + reports.front() + "\""));
    } else if (snd_config_get_type(definition) == SND_CONFIG_TYPE_COMPOUND && !reports.empty()) {
        fail("a report of the parser's own where none belongs", reports.front());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    error_reports::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    corvalune_fuzz::config_ptr top = corvalune_fuzz::build_config(
        std::string_view(reinterpret_cast<const char *>(bytes), size));

    // The whole tree as one definition.
    check_parse(top.get());

    // Each node at the top as one definition, through a definition list.
    snd_config_list list = plugin_control_new_config_list();
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, top.get()) {
        list = plugin_control_add_config(list, snd_config_iterator_entry(i));
    }
    // The copies are deep: the list must not lean on the tree it came from.
    top.reset();
    for (size_t n = 0; list[n] != nullptr; ++n)
        check_parse(list[n]);
    plugin_control_free_config_list(list);
    return 0;
}
