#!/usr/bin/env bash
# The Windows program, cross-built on Debian with MinGW-w64 and tested under Wine.
#   scripts/windows.sh deps      build Qt, OpenSSL and GoogleTest for Windows into the cache (once per machine)
#   scripts/windows.sh test      build the Windows program and run its tests under Wine
#   scripts/windows.sh package   build the release program and make the zip and the installer
#
# With a certificate, the program, the tools, the installer and its uninstaller are signed with
# Authenticode: VANTREL_SIGN_PFX names the .pfx, VANTREL_SIGN_PASSWORD_FILE a file holding its password,
# and VANTREL_SIGN_TIMESTAMP_URL, optional, a time-stamp server (scripts/authenticode.sh signs).
#
# The dependencies come from Debian's own source packages, at the versions the Linux build uses
# (scripts/dependencies.sh), and are built into a cache outside the repository (VANTREL_WINDOWS_CACHE,
# default /var/cache/vantrel-windows). A cache whose stamp matches those versions and this script's
# flags is reused as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

source scripts/dependencies.sh

# Everything that changes what the cache holds goes into its stamp.
qt_flags=(-release -static -static-runtime -xplatform win32-g++
          -nomake examples -nomake tests
          -no-opengl -no-dbus -no-openssl -no-feature-ssl -no-feature-network
          -no-feature-sql -no-feature-concurrent -no-feature-xml -no-feature-printsupport
          -no-feature-direct2d1_1 -no-feature-vulkan -no-feature-tabletevent
          -qt-zlib -qt-pcre -qt-freetype -qt-harfbuzz -qt-libpng -no-libjpeg)
openssl_flags=(mingw64 no-shared no-tests no-dso no-engine no-module)
stamp_text="qt=$qt_version openssl=$openssl_version gtest=$gtest_version qt_flags=${qt_flags[*]} openssl_flags=${openssl_flags[*]} v=1"
stamp_hash=$(printf '%s' "$stamp_text" | sha256sum | cut -c1-12)

cache_root=${VANTREL_WINDOWS_CACHE:-/var/cache/vantrel-windows}
cache=$cache_root/deps-qt${qt_version%%+*}-ossl${openssl_version%%-*}-$stamp_hash
work=${VANTREL_WINDOWS_WORK:-$repo/build/windows-work}

log() { printf '[windows] %s\n' "$*" >&2; }

as_root() {
    if ((EUID == 0)); then "$@"; else sudo "$@"; fi
}

source scripts/install-missing.sh
source scripts/junit.sh

# apt-get source needs deb-src lines for the archives the machine already uses.
ensure_deb_src() {
    local list=/etc/apt/sources.list.d/vantrel-deb-src.sources
    if apt-get source --print-uris -q "qt6-base=$qt_version" >/dev/null 2>&1; then return 0; fi
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | as_root tee "$list" >/dev/null
    elif [[ -f /etc/apt/sources.list ]]; then
        grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
            as_root tee /etc/apt/sources.list.d/vantrel-deb-src.list >/dev/null
    fi
    as_root apt-get update -q
}

toolchain_file() { echo "$repo/cmake/mingw-w64-x86_64.cmake"; }
wine64_path() { dpkg -L wine64 | grep -m1 '/wine64$'; }

# The Linux machine's packages move with Debian's point releases while the pins stay where they are,
# so the two builds can drift apart. That is worth a line, not a failed build: the pinned sources still
# build, and a Windows stage that failed with every Debian update would tell nothing about the program.
# A package the Linux build has not installed has nothing to compare.
check_pins() {
    local pin name pinned installed drift=
    for pin in "${windows_pins[@]}"; do
        name=${pin%%=*}
        pinned=${pin#*=}
        installed=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) || continue
        [[ -z $installed || $installed == "$pinned" ]] || drift+="${drift:+; }$name $installed, pinned $pinned"
    done
    [[ -z $drift ]] ||
        log "the Linux build differs from the Windows build's pins (scripts/dependencies.sh): $drift"
}

build_deps() {
    check_pins
    if [[ -f $cache/.stamp ]] && [[ "$(cat "$cache/.stamp")" == "$stamp_text" ]]; then
        log "dependencies cached in $cache"
        return 0
    fi
    install_missing --no-recommends "${windows_packages[@]}"
    ensure_deb_src
    log "building the Windows dependencies into $cache"
    log "this runs once per machine: about 20 minutes on 2 cores (Qt alone about 14)"
    local src=$cache_root/src deps_tmp=$cache.partial
    export VANTREL_WINDOWS_DEPS=$deps_tmp
    rm -rf "$src" "$deps_tmp"
    mkdir -p "$src" "$deps_tmp"
    local started=$SECONDS
    (cd "$src" && apt-get source -q "qt6-base=$qt_version" "openssl=$openssl_version" \
        "googletest=$gtest_version" >"$src/apt-source.log" 2>&1) || {
        cat "$src/apt-source.log" >&2
        exit 1
    }

    local jobs
    jobs=$(nproc)
    local toolchain
    toolchain=$(toolchain_file)

    log "[1/3] OpenSSL $openssl_version (about 2 minutes)"
    (cd "$src"/openssl-3.* &&
        nice -n 19 ./Configure "${openssl_flags[@]}" --cross-compile-prefix=x86_64-w64-mingw32- \
            --prefix="$deps_tmp" --libdir=lib &&
        nice -n 19 make -j"$jobs" build_libs && make install_dev) >"$cache_root/openssl.log" 2>&1 || {
        tail -30 "$cache_root/openssl.log" >&2
        exit 1
    }

    log "[2/3] GoogleTest $gtest_version (under a minute)"
    (cmake -S "$src"/googletest-* -B "$cache_root/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps_tmp" -Dgtest_disable_pthreads=ON &&
        nice -n 19 cmake --build "$cache_root/gtest-build" -j"$jobs" &&
        cmake --install "$cache_root/gtest-build") >"$cache_root/gtest.log" 2>&1 || {
        tail -30 "$cache_root/gtest.log" >&2
        exit 1
    }

    log "[3/3] Qt $qt_version qtbase, static (about 14 minutes; progress in $cache_root/qt.log)"
    local host_qt host_qt_cmake
    host_qt=$(qmake6 -query QT_INSTALL_PREFIX)
    host_qt_cmake=$host_qt/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake
    rm -rf "$cache_root/qt-build"
    mkdir -p "$cache_root/qt-build"
    (cd "$cache_root/qt-build" &&
        nice -n 19 "$src"/qt6-base-*/configure -prefix "$deps_tmp" -qt-host-path "$host_qt" "${qt_flags[@]}" \
            -- -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$deps_tmp" \
            -DQT_HOST_PATH_CMAKE_DIR="$host_qt_cmake" &&
        nice -n 19 cmake --build . --parallel "$jobs" &&
        cmake --install .) >"$cache_root/qt.log" 2>&1 || {
        tail -40 "$cache_root/qt.log" >&2
        exit 1
    }

    printf '%s' "$stamp_text" >"$deps_tmp/.stamp"
    rm -rf "$cache"
    mv "$deps_tmp" "$cache"
    rm -rf "$cache_root/qt-build" "$cache_root/gtest-build" "$src"
    log "dependencies built in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
}

wine_env() {
    export VANTREL_WINDOWS_DEPS=$cache
    export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEARCH=win64
    # No Mono or Gecko: nothing here needs them, and their installers would wait for a click.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    # Wine hands QT_* variables to Windows programs only with this prefix. The static Qt in the tests
    # also links the offscreen platform, which needs a fonts folder.
    export WINEQT_QPA_PLATFORM=offscreen
    export WINEQT_QPA_FONTDIR='Z:\usr\share\fonts\truetype\nanum'
    WINE64=$(wine64_path)
    export WINE64 WINESERVER=${WINE64%/*}/wineserver64
}

# A prefix of the project's own, with Wine's crash dialog off: a crash prints its backtrace and the
# test fails instead of waiting for a click.
ensure_wineprefix() {
    [[ -f $WINEPREFIX/.vantrel-ready ]] && return 0
    log "making a Wine prefix in $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$WINE64" wineboot -i >/dev/null 2>&1
    "$WINE64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    "$WINESERVER" -w
    touch "$WINEPREFIX/.vantrel-ready"
}

# Wine's background processes (its server, services.exe and the like) start with the first Windows
# program and inherit its output. Started from a test, they keep that test's output open, and ctest
# waits for them until every other test has ended. Started here, they hold nothing of ctest's.
start_wine_services() {
    "$WINESERVER" -p >/dev/null 2>&1 </dev/null
    "$WINE64" wineboot >/dev/null 2>&1 </dev/null
    trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
}

project_version() {
    sed -n 's/^project(VantrelDelivery VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt"
}

# Everything that runs a Windows executable needs an X display under Wine, the build's test discovery
# included.
under_display() {
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
}

build_windows() {
    cmake --preset windows >/dev/null
    nice -n 5 cmake --build --preset windows -j "$(nproc)"
}

# The Windows program's own checks of its machine, printed into the log for whoever reads it. Its
# warnings and failures say what Wine (and this machine, whose relay ports other programs may hold)
# cannot vouch for, so they do not fail the stage; a crash or a usage error does.
self_test() {
    log "the Windows program's --self-test under Wine"
    local status=0
    (cd "$repo/build/windows/VantrelDelivery" && "$WINE64" ./VantrelDelivery.exe --self-test </dev/null 2>&1) |
        tr -d '\r' || status=$?
    log "--self-test exited with $status"
    ((status <= 1))
}

# Both parts run, the suite also after the packaged program failed; each leaves a JUnit file in
# VANTREL_TEST_RESULTS (default build/windows/test-results), which scripts/dev.sh counts.
run_tests() {
    local results=${VANTREL_TEST_RESULTS:-$repo/build/windows/test-results} status=0 started=$SECONDS
    rm -rf "$results"
    mkdir -p "$results"
    log "the packaged program under Wine"
    local relayline=$repo/build/dev/tools/relayline/relayline
    if [[ ! -x $relayline ]]; then
        cmake --preset dev >/dev/null
        cmake --build --preset dev --target relayline >/dev/null
    fi
    # Wine makes a program's sockets in its server: the packaged program's test, which runs in a
    # network namespace of its own, needs a server started inside it.
    "$WINESERVER" -k >/dev/null 2>&1 || true
    "$WINESERVER" -w
    "$repo/tests/windows/packaged_program.sh" "$(package_zip_path)" \
        "$repo/build/windows/package/VantrelDelivery-$(project_version)-setup.exe" "$relayline" || status=$?
    junit_single "$results/packaged-program.xml" packaged_program "$status" $((SECONDS - started))
    start_wine_services
    # The signing test packs the package again, which is mostly half a minute of the installer's
    # compression, then installs and uninstalls it under Wine in a folder of its own: it runs beside the
    # suite, at a lower priority so that the suite's waits keep their pace, and its output follows the
    # suite's.
    local signing=$results/signing
    (
        started=$SECONDS signed=0
        nice -n 10 "$repo/tests/windows/signing.sh" "$(package_stage_path)" >"$signing.log" 2>&1 || signed=$?
        junit_single "$results/signing.xml" signing "$signed" $((SECONDS - started))
        exit "$signed"
    ) &
    local signing_pid=$!
    self_test || status=1
    log "the test suite under Wine"
    # One at a time per core, unlike the Linux stages: under Wine a test's waits cost far more of the
    # machine (its server and every process's start), and with twice as many at once the unattended
    # runs' lines took over 5 s to arrive.
    ctest --preset windows -j "$(nproc)" --timeout 300 --output-junit "$results/ctest.xml" || status=1
    log "the package signed with a throwaway certificate"
    wait "$signing_pid" || status=1
    cat "$signing.log"
    return "$status"
}

package_stage_path() { echo "$repo/build/windows/package/VantrelDelivery-$(project_version)-win64"; }
package_zip_path() { echo "$(package_stage_path).zip"; }

# Licence texts for everything the static executables carry.
collect_licences() {
    local into=$1 tmp
    tmp=$(mktemp -d)
    cp /usr/share/common-licenses/LGPL-3 "$into/Qt-LGPL-3.0.txt"
    cp /usr/share/common-licenses/GPL-3 "$into/GPL-3.0.txt"
    cp /usr/share/common-licenses/Apache-2.0 "$into/OpenSSL-Apache-2.0.txt"
    # Qt's bundled libraries carry their own terms; they come from the same source package.
    (cd "$tmp" && apt-get source -q --download-only "qt6-base=$qt_version" >/dev/null 2>&1 &&
        tar xJf qt6-base_*.orig.tar.xz --wildcards --no-anchored \
            '*/src/3rdparty/zlib/LICENSE' '*/src/3rdparty/pcre2/LICENCE*' '*/src/3rdparty/freetype/docs/FTL.TXT' \
            '*/src/3rdparty/harfbuzz-ng/COPYING' '*/src/3rdparty/libpng/LICENSE' 2>/dev/null) || true
    local f
    for f in zlib/LICENSE:zlib pcre2/LICENCE:PCRE2 freetype/docs/FTL.TXT:FreeType-FTL harfbuzz-ng/COPYING:HarfBuzz \
        libpng/LICENSE:libpng; do
        local found
        found=$(find "$tmp" -path "*/src/3rdparty/${f%%:*}*" -type f | head -1)
        [[ -n $found ]] && cp "$found" "$into/Qt-3rdparty-${f##*:}.txt"
    done
    rm -rf "$tmp"
}

signing() { [[ -n ${VANTREL_SIGN_PFX:-} || -n ${VANTREL_SIGN_PASSWORD_FILE:-} ]]; }

# The zip and the installer of the staged folder, beside it; signed when a certificate is given.
pack() {
    local stage=$1 version out
    version=$(project_version)
    out=$(dirname "$stage")
    local sign=()
    if signing; then
        "$repo/scripts/authenticode.sh" "$stage"/*.exe
        # The uninstaller is written while the installer is made: signed then, and packed signed.
        sign=(-DSIGN="$repo/scripts/authenticode.sh")
    else
        log "unsigned: no certificate given (VANTREL_SIGN_PFX and VANTREL_SIGN_PASSWORD_FILE)"
    fi
    local zip=$out/VantrelDelivery-$version-win64.zip setup=$out/VantrelDelivery-$version-setup.exe
    rm -f "$zip" "$setup"
    (cd "$out" && zip -q -9 -r "$(basename "$zip")" "$(basename "$stage")")
    makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DICON="$repo/VantrelDelivery/resources/VantrelDelivery.ico" \
        "${sign[@]}" -DOUTFILE="$setup" "$repo/tools/installer/VantrelDelivery.nsi" >&2
    log "$(du -h "$zip" | cut -f1) $zip"
    log "$(du -h "$setup" | cut -f1) $setup"
}

package() {
    local version stage out
    version=$(project_version)
    stage=$(package_stage_path)
    out=$(dirname "$stage")
    rm -rf "$out"
    mkdir -p "$stage/licenses"
    x86_64-w64-mingw32-strip -o "$stage/VantrelDelivery.exe" "$repo/build/windows/VantrelDelivery/VantrelDelivery.exe"
    x86_64-w64-mingw32-strip -o "$stage/relayline.exe" "$repo/build/windows/tools/vantrel-partner/relayline.exe"
    x86_64-w64-mingw32-strip -o "$stage/vantrel-partner.exe" \
        "$repo/build/windows/tools/vantrel-partner/vantrel-partner.exe"
    cp "$repo/VantrelDeliveryMain/sampleData.json" "$stage/"
    sed "s/@VERSION@/$version/" "$repo/tools/installer/README.txt" | sed 's/$/\r/' >"$stage/README.txt"
    collect_licences "$stage/licenses"
    pack "$stage"
}

case "${1:-}" in
deps)
    build_deps
    ;;
test | package)
    install_missing --no-recommends "${windows_packages[@]}"
    # A certificate that cannot be used fails now rather than after the build.
    if signing; then "$repo/scripts/authenticode.sh"; fi
    build_deps
    wine_env
    ensure_wineprefix
    under_display "$0" "_$1"
    ;;
# The steps that run Windows executables, already on a display.
_test)
    wine_env
    start_wine_services
    build_windows
    package
    run_tests
    ;;
_package)
    wine_env
    start_wine_services
    build_windows
    package
    ;;
# Packs a staged folder again (the signing test does, with its own certificate).
_pack)
    pack "$2"
    ;;
*)
    echo "usage: $0 deps|test|package" >&2
    exit 2
    ;;
esac
