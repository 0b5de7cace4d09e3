# bash completion for corvalune-eq                          -*- shell-script -*-
#
# Installed as corvalune-eq where bash-completion looks for completions
# (pkg-config --variable=completionsdir bash-completion), so that it is
# loaded the first time corvalune-eq is completed. The options and the
# presets, built-in and the user's, come from the program itself (its --help
# and --list-presets), the card numbers and ids from /proc/asound.

_corvalune_eq()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local program=${COMP_WORDS[0]}

    # "--preset=lo" reaches here as the words "--preset", "=" and "lo".
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    local words=() word
    case $prev in
    -P | --preset | --delete-preset)
        # Only the user's own can be deleted: theirs say "yours".
        local what
        while read -r word _ what; do
            [[ -n $word ]] || continue
            [[ $prev == --delete-preset && $what != yours* ]] && continue
            words+=("$word")
        done < <("$program" --list-presets 2>/dev/null)
        ;;
    -c | --from-card | -t | --to-card)
        # The numbers, or the ids ("Loopback") once a letter is typed.
        local card id
        for card in /proc/asound/card[0-9]*; do
            [[ -d $card ]] || continue
            if [[ $cur == [A-Za-z]* ]]; then
                read -r id 2>/dev/null <"$card/id" && [[ -n $id ]] && words+=("$id")
            else
                words+=("${card#/proc/asound/card}")
            fi
        done
        ;;
    -R | --rate)
        # The rates the plugin accepts, as --help lists them.
        words=(48000 44100 32000 16000 8000)
        ;;
    --preamp)
        words=(keep 0)
        ;;
    --fit-range)
        words=(20-20000)
        ;;
    -g | --gains | --save-preset | --description)
        return 0
        ;;
    -p | --plot)
        _corvalune_eq_files "$cur" .png
        return 0
        ;;
    --fit)
        _corvalune_eq_files "$cur"
        return 0
        ;;
    *)
        if [[ $cur == -* ]]; then
            # Every option that --help lists at the start of a line.
            local line
            while read -r line; do
                if [[ $line =~ ^(-[A-Za-z]),\ (--[a-z][a-z-]*) ]]; then
                    words+=("${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")
                elif [[ $line =~ ^(--[a-z][a-z-]*) ]]; then
                    words+=("${BASH_REMATCH[1]}")
                fi
            done < <("$program" --help 2>/dev/null)
        else
            _corvalune_eq_files "$cur"
            return 0
        fi
        ;;
    esac
    COMPREPLY=()
    for word in "${words[@]}"; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
}

# _corvalune_eq_files CUR [ENDING]: the files (only those whose names end in
# ENDING, in any case, when given) and folders whose names start with CUR,
# names with blanks kept whole.
_corvalune_eq_files()
{
    local name
    COMPREPLY=()
    compopt -o filenames 2>/dev/null
    while IFS= read -r name; do
        if [[ -d $name || -z ${2-} || ${name,,} == *"$2" ]]; then
            COMPREPLY+=("$name")
        fi
    done < <(compgen -f -- "$1")
}

complete -F _corvalune_eq corvalune-eq
