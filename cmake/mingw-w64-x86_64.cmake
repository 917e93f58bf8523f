# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (POSIX threads).
# VANTREL_WINDOWS_DEPS names the prefix that holds Qt, OpenSSL and GoogleTest built for Windows. It is read
# from the environment because CMake re-reads this file for every try_compile, where the cache is not seen.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(DEFINED ENV{VANTREL_WINDOWS_DEPS})
    list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{VANTREL_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test discovery and ctest run the Windows executables through Wine.
find_program(VANTREL_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(VANTREL_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${VANTREL_WINE64}")
endif()
