# Shared by scripts/run and scripts/test: install what is missing, then configure and build one preset.
# shellcheck shell=bash

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# qt6-translations-l10n: Qt's own texts (file dialogs, context menus) in Traditional Chinese, loaded at start.
build_packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools qcoro-qt6-dev nlohmann-json3-dev
                qtkeychain-qt6-dev libdeflate-dev libsecret-1-0 fonts-noto-cjk fonts-noto-color-emoji
                qt6-translations-l10n libgdcm-dev)
run_packages=(gnome-keyring dbus-daemon)
# mricron-data and python3-nibabel bring real brain volumes from outside the project for the server's tests.
# python3-pydicom, dcmtk, libgdcm-tools and dcm2niix write the DICOM series the converter is tested on, and
# dcm2niix is the reference for oblique ones (tests only).
test_packages=(xvfb xauth dbus-daemon gnome-keyring procps poppler-utils mricron-data python3-nibabel
               python3-pydicom dcmtk libgdcm-tools dcm2niix)
# What the local analysis server (server/) needs to build.
server_packages=(libboost-dev libsqlitecpp-dev libsqlite3-dev libnifti2-dev libsodium-dev zlib1g-dev libpng-dev
                 libdeflate-dev)
# What building the Debian packages needs (dpkg-shlibdeps, strip), and what checking and starting the installed
# packages needs (the package-test preset).
package_packages=(dpkg-dev binutils file)
package_test_packages=(lintian desktop-file-utils appstream systemd libgtk-3-bin xvfb xauth xdotool x11-utils curl python3
                       qt6-translations-l10n)
# What the fuzz preset needs: clang, its libFuzzer and sanitizer runtimes, and llvm-symbolizer for the reports.
fuzz_packages=(clang libclang-rt-14-dev llvm)
# What scripts/check-windows needs: MinGW's C++ compiler (POSIX threads, as std::thread needs) and its windres.
windows_check_packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 python3)
# What scripts/make_slice_answer needs to build the benchmark's slice answer from a brain volume.
answer_packages=(python3 python3-nibabel python3-numpy)

# Installs the Debian packages given that dpkg does not report as installed (apt-get update once, then install).
ensure_packages() {
    local missing=()
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures and builds the CMake preset $1 with any further cache settings given after it.
build_preset() {
    local preset="$1"
    shift
    cmake -S "$root" --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset"
}
