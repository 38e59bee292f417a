# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers (the posix thread model, which
# std::thread needs). Used by scripts/build-windows for the product and for the third-party libraries
# it builds into a prefix of its own:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/WindowsToolchain.cmake -DQM_WINDOWS_DEPS=<prefix> ...
#
# Libraries, headers and pkg-config files come from the mingw-w64 sysroot and that prefix only, never
# from the build machine; programs (pkg-config, python) and the JUCE CMake helpers come from the build
# machine. Every program is linked statically, so it runs on Windows without extra DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_MINGW_TRIPLE}-windres)

# Passed on to try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_WINDOWS_DEPS)
if(NOT QM_WINDOWS_DEPS AND DEFINED ENV{QM_WINDOWS_DEPS})
    set(QM_WINDOWS_DEPS "$ENV{QM_WINDOWS_DEPS}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QM_MINGW_TRIPLE} ${QM_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's JUCE package is architecture-independent source plus a native juceaide: its CMake
# configuration is taken from the build machine.
if(NOT JUCE_DIR)
    file(GLOB qm_juce_configs /usr/lib/*/cmake/JUCE-*/JUCEConfig.cmake)
    if(qm_juce_configs)
        list(GET qm_juce_configs 0 qm_juce_config)
        get_filename_component(JUCE_DIR "${qm_juce_config}" DIRECTORY)
        set(JUCE_DIR "${JUCE_DIR}" CACHE PATH "Directory of JUCEConfig.cmake")
    endif()
endif()
if(QM_WINDOWS_DEPS AND EXISTS "${QM_WINDOWS_DEPS}/lib/cmake/GTest")
    set(GTest_DIR "${QM_WINDOWS_DEPS}/lib/cmake/GTest" CACHE PATH "Directory of GTestConfig.cmake")
endif()

# pkg-config answers for the Windows libraries only.
set(ENV{PKG_CONFIG_LIBDIR} "${QM_WINDOWS_DEPS}/lib/pkgconfig:/usr/${QM_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)
