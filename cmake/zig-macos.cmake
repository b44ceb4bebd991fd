# Cross-compiles the tree for macOS on Linux, as a check that it builds there
# (scripts/mac-cross drives it): zig's clang, which carries Apple's libc headers
# and libSystem stubs, compiles for the given Mac target, and ld64.lld links.
#
#   cmake -S . -B build/mac-arm64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#         -DPEMBLE_ZIG=/path/to/zig -DPEMBLE_MAC_ARCH=arm64
#
# CMAKE_SYSTEM_NAME Darwin makes the build take its APPLE branches, so the files
# it compiles are the ones a Mac build compiles. The Core Audio frameworks are
# not here: PEMBLE_MAC_LINK_CHECK (on by default in this build) links pemble-mic
# with the audio library's null backend in their place, which proves every
# system call the program makes exists on macOS. That binary is never shipped.
#
# The test and benchmark libraries are not built for the Mac here; their headers,
# which do not depend on the platform, are made visible one folder each, so the
# host's own /usr/include (glibc) never enters a Mac compile.

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 22.4)  # macOS 13.3

set(PEMBLE_MAC_ARCH arm64 CACHE STRING "The Mac architecture to build for: arm64 or x86_64")
# try_compile projects load this file again and need the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PEMBLE_ZIG PEMBLE_MAC_ARCH PEMBLE_LD64
     PEMBLE_ZIG_RUNTIME_arm64 PEMBLE_ZIG_RUNTIME_x86_64)

find_program(PEMBLE_ZIG zig DOC "zig 0.11, whose clang cross-compiles for macOS")
if(NOT PEMBLE_ZIG)
  message(FATAL_ERROR "zig-macos: set PEMBLE_ZIG to zig 0.11 (scripts/install-deps installs it)")
endif()
find_program(PEMBLE_LD64 NAMES ld64.lld ld64.lld-16 ld64.lld-15 ld64.lld-14
             HINTS /usr/lib/llvm-16/bin /usr/lib/llvm-15/bin /usr/lib/llvm-14/bin
             DOC "ld64.lld (Debian's lld package)")
if(NOT PEMBLE_LD64)
  message(FATAL_ERROR "zig-macos: no ld64.lld (Debian's lld package)")
endif()

if(PEMBLE_MAC_ARCH STREQUAL "arm64")
  set(_zig_arch aarch64)
elseif(PEMBLE_MAC_ARCH STREQUAL "x86_64")
  set(_zig_arch x86_64)
else()
  message(FATAL_ERROR "zig-macos: PEMBLE_MAC_ARCH must be arm64 or x86_64")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${PEMBLE_MAC_ARCH})

# The deployment target is part of zig's target; the top-level default (13.3)
# must agree with it, since the link records it too.
set(CMAKE_OSX_DEPLOYMENT_TARGET 13.3 CACHE STRING "The oldest macOS the program starts on")
set(_zig_target ${_zig_arch}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET})
# One architecture a build: zig's clang takes no -arch.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)

set(CMAKE_C_COMPILER ${PEMBLE_ZIG})
set(CMAKE_C_COMPILER_ARG1 cc)
set(CMAKE_CXX_COMPILER ${PEMBLE_ZIG})
set(CMAKE_CXX_COMPILER_ARG1 c++)
set(CMAKE_C_COMPILER_TARGET ${_zig_target})
set(CMAKE_CXX_COMPILER_TARGET ${_zig_target})
# zig's own archiver, which writes archives in Apple's format.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_ARCHIVE_CREATE "${PEMBLE_ZIG} ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "${PEMBLE_ZIG} ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_FINISH "${PEMBLE_ZIG} ranlib <TARGET>")
endforeach()

# The checks compile and do not link: a C++ link would build libc++ first.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# zig takes no -Wl,-v, so the compiler's ABI is not detected; GNUInstallDirs
# would guess the library folder from it.
set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "")

# Nothing is searched for on the host but programs, and the headers this build
# stages below.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ---- Headers of the host's libraries, one folder each, in one staging folder.
set(_zig_dir_stage ${CMAKE_BINARY_DIR}/mac-host-headers)
set(_wanted miniaudio.h gtest gmock nlohmann benchmark)
foreach(_h IN LISTS _wanted)
  if(NOT EXISTS ${_zig_dir_stage}/${_h})
    unset(_found)
    foreach(_root /usr/local/include /usr/include /usr/include/miniaudio)
      if(EXISTS ${_root}/${_h})
        set(_found ${_root}/${_h})
        break()
      endif()
    endforeach()
    if(_found)
      file(MAKE_DIRECTORY ${_zig_dir_stage})
      file(CREATE_LINK ${_found} ${_zig_dir_stage}/${_h} SYMBOLIC)
    endif()
  endif()
endforeach()
set(PEMBLE_MAC_HOST_HEADERS ${_zig_dir_stage} CACHE INTERNAL "")
set(miniaudio_INCLUDE_DIR ${_zig_dir_stage} CACHE PATH "")
# Packages that give their headers only (cmake/mac-cross-packages).
foreach(_pkg GTest nlohmann_json benchmark)
  set(${_pkg}_DIR ${CMAKE_CURRENT_LIST_DIR}/mac-cross-packages CACHE PATH "")
endforeach()
set(CMAKE_FIND_ROOT_PATH ${_zig_dir_stage})

# ---- Linking: ld64.lld, which embeds the property list (zig's own linker takes
# no -sectcreate), against libSystem's stubs and zig's libc++, libc++abi and
# compiler-rt for the target. zig builds those once and tells where they are
# when it links a program of its own.
set(PEMBLE_MAC_LINK_CHECK ON CACHE BOOL "Link with the null backend in place of Core Audio (a check, never shipped)")
get_filename_component(_zig_home ${PEMBLE_ZIG} DIRECTORY)
set(_libsystem ${_zig_home}/lib/libc/darwin/libSystem.13.tbd)
if(NOT EXISTS ${_libsystem})
  message(FATAL_ERROR "zig-macos: ${_libsystem} is missing; is ${PEMBLE_ZIG} zig 0.11?")
endif()

if(NOT DEFINED PEMBLE_ZIG_RUNTIME_${PEMBLE_MAC_ARCH})
  set(_probe_dir ${CMAKE_BINARY_DIR}/zig-runtime-probe)
  file(MAKE_DIRECTORY ${_probe_dir})
  file(WRITE ${_probe_dir}/probe.cpp "#include <string>\nint main(int argc, char**) { return static_cast<int>(std::to_string(argc).size()); }\n")
  message(STATUS "zig-macos: zig's libc++ for ${_zig_target} (built once, a few minutes)")
  execute_process(
    COMMAND ${PEMBLE_ZIG} build-exe -target ${_zig_target} -lc++ ${_probe_dir}/probe.cpp
            -femit-bin=${_probe_dir}/probe --verbose-link
    WORKING_DIRECTORY ${_probe_dir}
    ERROR_VARIABLE _probe_err OUTPUT_VARIABLE _probe_out RESULT_VARIABLE _probe_rc)
  string(REGEX MATCH "(^|\n)zig ld [^\n]*" _probe_link "${_probe_err}")
  string(REGEX MATCHALL "[^ \n]+/lib(c\\+\\+|c\\+\\+abi|compiler_rt)\\.a" _runtime "${_probe_link}")
  list(LENGTH _runtime _n)
  if(NOT _probe_rc EQUAL 0 OR NOT _n EQUAL 3)
    message(FATAL_ERROR "zig-macos: cannot find zig's C++ runtime for ${_zig_target}:\n${_probe_err}")
  endif()
  set(PEMBLE_ZIG_RUNTIME_${PEMBLE_MAC_ARCH} "${_runtime}" CACHE INTERNAL "")
endif()
list(JOIN PEMBLE_ZIG_RUNTIME_${PEMBLE_MAC_ARCH} " " _runtime_args)

set(CMAKE_LINKER ${PEMBLE_LD64} CACHE FILEPATH "" FORCE)
set(PEMBLE_MAC_LINK "<CMAKE_LINKER> -arch ${PEMBLE_MAC_ARCH} -platform_version macos ${CMAKE_OSX_DEPLOYMENT_TARGET} ${CMAKE_OSX_DEPLOYMENT_TARGET} -dead_strip -fatal_warnings <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${_runtime_args} ${_libsystem}")
# The compiler's own rules, read after this file, would drive the link through
# the compiler: the rules that replace them come after those.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake)
