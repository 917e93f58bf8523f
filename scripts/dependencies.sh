# Sourced by the project's scripts: what the builds need, in one place.
#   linux_packages     the Debian packages of the Linux build, its tests and tools (scripts/dev.sh)
#   windows_packages   those of the Windows cross build, its tests under Wine and its packaging
#                      (scripts/windows.sh)
#   qt_version, openssl_version, gtest_version
#                      the Debian source versions the Windows build's own Qt, OpenSSL and GoogleTest
#                      are built from: those of the Linux build's qt6-base-dev, libssl-dev and
#                      libgtest-dev, so both programs are built and tested against the same code
#   windows_pins       "LINUX_PACKAGE=PINNED_VERSION" for each of those three

# Both builds: the build tools (ccache keeps the compiler's output between builds and clones), the host Qt (the cross build runs its code generators), and a virtual
# X server with fonts that render Korean.
shared_packages=(cmake ninja-build ccache qt6-base-dev qt6-base-dev-tools xvfb xauth fonts-nanum)

linux_packages=("${shared_packages[@]}"
                g++ pkgconf libgl-dev libssl-dev openssl libgtest-dev libgmock-dev libbenchmark-dev
                clang libclang-rt-dev clang-format poppler-utils jq libxml2-utils locales)

windows_packages=("${shared_packages[@]}"
                  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
                  binutils-mingw-w64-x86-64 wine wine64 nsis zip unzip dpkg-dev perl iproute2
                  osslsigncode openssl)

qt_version=6.4.2+dfsg-10
openssl_version=3.0.20-1~deb12u2
gtest_version=1.12.1-0.2

windows_pins=("qt6-base-dev=$qt_version" "libssl-dev=$openssl_version" "libgtest-dev=$gtest_version")
