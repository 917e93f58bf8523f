# Sourced by the project's scripts.
#   install_missing [--no-recommends] PACKAGE...
# installs with apt-get those of the Debian packages that are not installed yet (as root, or with sudo).
install_missing() {
    local options=()
    if [[ ${1:-} == --no-recommends ]]; then
        options=(--no-install-recommends)
        shift
    fi
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    ((${#missing[@]} == 0)) && return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=()
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${options[@]}" "${missing[@]}"
}
