// Makes a seed for a fuzz target from configuration text, the way people
// write a PCM's definition: libasound parses the text (here, and only on
// text a developer wrote), and the tree is written in the byte format the
// targets build their trees from (fuzz_support.h).
//
//   seed_from_text control_id TEXT SEED
//       TEXT is the definitions; SEED is their tree.
//   seed_from_text pcm_open TEXT SEED
//       TEXT is BODY [NUL LAYOUT ARGS] CHOICE: the PCM's definition, then
//       optionally a NUL, the layout byte and the argument text, and the
//       choice byte last; SEED is CHOICE LAYOUT ARGS NUL and BODY's tree.
//
// Exit status 0 when the seed was written, 1 when libasound refuses the text
// or the text names another file ("<path>"), 2 for a wrong command line.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace {

// The tree of text, or NULL when libasound refuses it.
corvalune_fuzz::config_ptr parse(std::string_view text)
{
    snd_config_t *top = nullptr;
    if (snd_config_top(&top) < 0)
        return nullptr;
    corvalune_fuzz::config_ptr config(top);
    snd_input_t *input = nullptr;
    if (snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())) < 0)
        return nullptr;
    const int err = snd_config_load(top, input);
    snd_input_close(input);
    return err < 0 ? nullptr : std::move(config);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (std::string_view(argv[1]) != "control_id" &&
                      std::string_view(argv[1]) != "pcm_open")) {
        std::cerr << "usage: seed_from_text control_id|pcm_open TEXT SEED\n";
        return 2;
    }
    const bool pcm_open = std::string_view(argv[1]) == "pcm_open";
    std::ifstream in(argv[2], std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof()) {
        std::cerr << argv[2] << ": cannot read it\n";
        return 1;
    }

    std::string_view text = input;
    std::string prefix;
    if (pcm_open) {
        if (input.empty())
            return 1;
        const char choice = input.back();
        const std::string_view all = std::string_view(input).substr(0, input.size() - 1);
        const size_t split = all.find('\0');
        text = all.substr(0, split);
        const std::string_view open_part =
            split == std::string_view::npos ? std::string_view() : all.substr(split + 1);
        const char layout = open_part.empty() ? '\0' : open_part[0];
        const std::string_view args = open_part.empty() ? open_part : open_part.substr(1);
        prefix = std::string{choice, layout} + std::string(args) + '\0';
    }
    if (text.find('<') != std::string_view::npos) {
        std::cerr << argv[2] << ": names another file\n";
        return 1;
    }
    const corvalune_fuzz::config_ptr tree = parse(text);
    if (!tree) {
        std::cerr << argv[2] << ": libasound refuses the text\n";
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << prefix << corvalune_fuzz::encode_config(tree.get());
    return out ? 0 : 1;
}
