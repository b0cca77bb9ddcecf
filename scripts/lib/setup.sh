# Shared by scripts/example and scripts/test: installs the Debian packages
# of scripts/packages.txt that are missing. Sourced, not run.

# Prints the packages listed for the given commands (example, test).
listed_packages() {
    local wanted=" $* "
    local package needed_by
    while read -r package needed_by _; do
        case "$package" in '' | '#'*) continue ;; esac
        [[ "$wanted" == *" $needed_by "* ]] && printf '%s\n' "$package"
    done < "$(dirname "${BASH_SOURCE[0]}")/../packages.txt"
}

# Installs those of the given packages dpkg does not list as installed,
# through sudo when not run as root. Installs nothing when all are there.
install_missing() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0

    echo "Installing the missing packages: ${missing[*]}"
    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null ||
            { echo "Not root and no sudo: install ${missing[*]} first." >&2; return 1; }
        as_root=(sudo)
    fi
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}"
}
