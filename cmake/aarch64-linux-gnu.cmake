# Cross builds for 64-bit ARM Linux with Debian's cross toolchain (tools/deps.sh arm64):
# aarch64-linux-gnu-g++ and the arm64 C library under /usr/aarch64-linux-gnu. Programs built here
# run on this machine through qemu's user-mode emulator, which is how ctest runs the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and CMake packages come from the arm64 sysroot only, never from the host's
# /usr (whose x86-64 GoogleTest would otherwise be found); programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where qemu finds the arm64 loader and shared libraries. LD_LIBRARY_PATH keeps the libraries
# to that same place: where Debian's multiarch arm64 C library is installed too (tools/deps.sh
# deb-arm64), the loader would find it through this machine's ld.so.cache, and a cross loader
# with another build's libc.so.6 hangs forked children.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
