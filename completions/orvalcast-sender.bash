# bash completion for orvalcast-sender                     -*- shell-script -*-

# Options that take a value, and the boolean ones, as the usage text names them.
_orvalcast_sender_valued="addr device frames name os-volume-poll phones port tcp-addr usb usb-port volume"
_orvalcast_sender_boolean="follow-os-volume list"

# Prints the capturable monitor sources, one a line, as the program lists them.
# $1 is the program as the user typed it, so a build tree's copy lists too.
_orvalcast_sender_monitors() {
    local prog=$1 line listed=0
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
    command -v -- "$prog" >/dev/null 2>&1 || prog=orvalcast-sender
    # Bounded, so a sound server that does not answer cannot hang the shell.
    while IFS= read -r line; do
        if [[ $line == "Capturable monitor sources:" ]]; then
            listed=1
            continue
        fi
        ((listed)) || continue
        line=${line#"${line%%[![:space:]]*}"}
        line=${line%"${line##*[![:space:]]}"}
        [[ -n $line ]] && printf '%s\n' "$line"
    done < <(timeout 5 "$prog" -list 2>/dev/null </dev/null)
}

# True when $1 (with one or two dashes) is an option that takes a value.
_orvalcast_sender_takes_value() {
    local name=${1#-}
    name=${name#-}
    [[ " $_orvalcast_sender_valued " == *" $name "* ]]
}

# Completes the value $2 of option $1.
_orvalcast_sender_value() {
    local name=${1#-} source
    name=${name#-}
    COMPREPLY=()
    case $name in
        usb) mapfile -t COMPREPLY < <(compgen -W "auto on off" -- "$2") ;;
        follow-os-volume | list) mapfile -t COMPREPLY < <(compgen -W "true false" -- "$2") ;;
        device)
            # Matched by hand: source names are taken as they are, never expanded.
            while IFS= read -r source; do
                [[ $source == "$2"* ]] && COMPREPLY+=("$source")
            done < <(_orvalcast_sender_monitors "${COMP_WORDS[0]}")
            ;;
    esac
}

_orvalcast_sender() {
    local cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]} i word
    COMPREPLY=()

    # The program stops reading options at the first word that is not one, at a
    # lone "-" and after "--": nothing after those is completed.
    for ((i = 1; i < cword; i++)); do
        word=${COMP_WORDS[i]}
        if [[ ${COMP_WORDS[i + 1]} == "=" ]]; then
            ((i += 1))
            [[ $((i + 1)) -lt $cword ]] && ((i += 1))
            continue
        fi
        case $word in
            -- | -) return 0 ;;
            -*=*) ;;
            -*) _orvalcast_sender_takes_value "$word" && ((i += 1)) ;;
            *) return 0 ;;
        esac
    done

    # Readline splits "-usb=on" into "-usb", "=" and "on"; the value alone is replaced.
    if [[ $cur == "=" && $cword -ge 2 ]]; then
        _orvalcast_sender_value "${COMP_WORDS[cword - 1]}" ""
        return 0
    fi
    if [[ ${COMP_WORDS[cword - 1]} == "=" && $cword -ge 3 ]]; then
        _orvalcast_sender_value "${COMP_WORDS[cword - 2]}" "$cur"
        return 0
    fi
    # Without "=" among the word breaks, the word keeps its option in front.
    if [[ $cur == -*=* ]]; then
        _orvalcast_sender_value "${cur%%=*}" "${cur#*=}"
        COMPREPLY=("${COMPREPLY[@]/#/${cur%%=*}=}")
        return 0
    fi
    if ((cword >= 2)) && _orvalcast_sender_takes_value "${COMP_WORDS[cword - 1]}"; then
        _orvalcast_sender_value "${COMP_WORDS[cword - 1]}" "$cur"
        return 0
    fi

    local dash=-
    [[ $cur == --* ]] && dash=--
    local name names=()
    for name in $_orvalcast_sender_valued $_orvalcast_sender_boolean; do
        names+=("$dash$name")
    done
    mapfile -t COMPREPLY < <(compgen -W "${names[*]}" -- "$cur")
}

complete -F _orvalcast_sender orvalcast-sender
