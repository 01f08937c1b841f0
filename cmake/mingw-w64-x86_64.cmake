# Cross-compiles the Windows x86-64 program with Debian's mingw-w64, the
# posix-threads flavour of the compiler:
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KALMIROD_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KALMIROD_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KALMIROD_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KALMIROD_MINGW_TRIPLET}-windres)

# Headers and libraries come from the mingw-w64 tree only; programs run on
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KALMIROD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
