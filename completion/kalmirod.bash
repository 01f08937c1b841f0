# bash completion for kalmirod, installed where bash-completion looks for it
# (share/bash-completion/completions/kalmirod) and loaded on the first Tab
# after the name.
#
# The words are AC (cs, cr, ss or sr, or -h, --help, -V, --version alone),
# the peer's address and the port, which nothing here can guess, then FILE.
# A FILE of - is followed by a command and its arguments, the one whose
# output is sent or the one that receives, which are completed as that
# command's own when bash-completion knows how.
_kalmirod() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    case $COMP_CWORD in
    1)
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W '-h --help -V --version' -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W 'cs cr ss sr' -- "$cur")
        fi
        ;;
    2 | 3) ;;
    4)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    *)
        # Nothing follows FILE but a command after -.
        [[ ${COMP_WORDS[4]} == - ]] || return 0
        if declare -F _command_offset >/dev/null; then
            _command_offset 5
        elif ((COMP_CWORD == 5)); then
            mapfile -t COMPREPLY < <(compgen -c -- "$cur")
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        ;;
    esac
}
complete -F _kalmirod kalmirod
