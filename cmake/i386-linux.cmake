# The one place that chooses the target: 32-bit x86 Linux, ELF System V ABI,
# built natively on an x86-64 Debian host with its multilib toolchain.
# The compiler itself comes from CMAKE_CXX_COMPILER (see CMakePresets.json).
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
# Lets find_package() pick the i386 builds of GoogleTest and Google Benchmark
# from /usr/lib/i386-linux-gnu rather than the host's.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
