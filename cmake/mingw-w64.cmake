# Cross-builds Ketra's core and ketra-cli for 64-bit Windows with Debian's
# mingw-w64 (the posix thread model, which std::thread needs). Everything the
# compiler brings is linked in statically, so that ketra-cli.exe runs without
# a DLL beside it. Programs built here run under wine (tests, discovery).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KETRA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KETRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KETRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KETRA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KETRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread inside the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(KETRA_WINE wine)
if(KETRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KETRA_WINE})
endif()
