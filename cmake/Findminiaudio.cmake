# Finds the audio library, a single installed header, as miniaudio::miniaudio.
# Debian installs include/miniaudio.h, Homebrew include/miniaudio/miniaudio.h;
# the sources include <miniaudio.h>, so the folder that holds it is the include
# folder. The version is the header's own (find_package(miniaudio 0.11.25...<0.12)
# checks it), and the program reports it as built.
#
# miniaudio 0.11.25's Core Audio open reports success after it has disposed an
# audio unit it could not give its device, so the next start or close uses
# freed memory. The one-line fix is kept as a patch beside this file and applied
# here, in CMake so that neither the Mac nor Linux needs a patch tool, to a copy
# of the header in the build tree; the target points at the copy, so every
# target builds against it. Later releases are used as they are.
#
# Homebrew on Apple silicon lives in /opt/homebrew, which is not among CMake's
# default prefixes, and find_path derives no <prefix>/include from PATH outside
# Windows: so Homebrew's prefix is asked for (HOMEBREW_PREFIX, which its shell
# set-up exports, else `brew --prefix`; Homebrew on Linux too) and searched
# first. Intel Macs' /usr/local and Debian's /usr are found as before.
set(_ma_brew_prefix "$ENV{HOMEBREW_PREFIX}")
if(NOT _ma_brew_prefix)
  find_program(_ma_brew brew PATHS /opt/homebrew/bin /usr/local/bin)
  if(_ma_brew)
    execute_process(COMMAND "${_ma_brew}" --prefix OUTPUT_VARIABLE _ma_brew_prefix
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  unset(_ma_brew CACHE)
endif()
set(_ma_hints "")
if(_ma_brew_prefix)
  list(APPEND _ma_hints "${_ma_brew_prefix}/include")
endif()

find_path(miniaudio_INCLUDE_DIR miniaudio.h HINTS ${_ma_hints} PATH_SUFFIXES miniaudio)
if(miniaudio_INCLUDE_DIR)
  file(STRINGS "${miniaudio_INCLUDE_DIR}/miniaudio.h" _ma_ver REGEX "^#define MA_VERSION_(MAJOR|MINOR|REVISION) +[0-9]+")
  string(REGEX REPLACE ".*MAJOR +([0-9]+).*MINOR +([0-9]+).*REVISION +([0-9]+).*" "\\1.\\2.\\3" miniaudio_VERSION
                       "${_ma_ver}")
endif()

# What was looked for and where, for the message of a failed search.
if(_ma_brew_prefix)
  set(_ma_where "${_ma_brew_prefix}/include, ")
else()
  set(_ma_where "")
endif()
string(APPEND _ma_where "CMake's prefixes (${CMAKE_SYSTEM_PREFIX_PATH}) and CMAKE_PREFIX_PATH")

# Built in a variable: the list of prefixes holds semicolons.
string(CONCAT _ma_failure "looked for miniaudio.h and miniaudio/miniaudio.h under " "${_ma_where}"
       ". scripts/install-deps installs it (apt on Debian and Ubuntu, Homebrew on macOS). Installed elsewhere: "
       "-Dminiaudio_INCLUDE_DIR=<the folder that holds miniaudio.h>")
string(REPLACE ";" " " _ma_failure "${_ma_failure}")

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(miniaudio
  REQUIRED_VARS miniaudio_INCLUDE_DIR
  VERSION_VAR miniaudio_VERSION
  HANDLE_VERSION_RANGE
  REASON_FAILURE_MESSAGE "${_ma_failure}")

# The folder the targets include: the found one, or the patched copy's.
set(miniaudio_INCLUDE_DIRS "${miniaudio_INCLUDE_DIR}")
if(miniaudio_FOUND)
  set(_ma_header "${miniaudio_INCLUDE_DIR}/miniaudio.h")
  set(_ma_patch "${CMAKE_CURRENT_LIST_DIR}/miniaudio-0.11.25-current-device-status.patch")
  set(_ma_copy_dir "${CMAKE_BINARY_DIR}/miniaudio-patched")
  # A header replaced in place (a package upgrade) or a changed patch configures
  # again at the next build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_ma_header}" "${_ma_patch}")

  if(miniaudio_VERSION VERSION_EQUAL 0.11.25)
    # The patch's one hunk, read as the text it expects and the text it leaves:
    # its context lines with its - lines, and with its + lines. Every body line
    # is read with the newline before it, so the texts match whole lines only.
    file(READ "${_ma_patch}" _ma_diff)
    string(FIND "${_ma_diff}" "\n@@ " _ma_at)
    string(FIND "${_ma_diff}" "\n@@ " _ma_at_last REVERSE)
    if(_ma_at EQUAL -1 OR NOT _ma_at EQUAL _ma_at_last)
      message(FATAL_ERROR "${_ma_patch}: expected exactly one hunk")
    endif()
    math(EXPR _ma_at "${_ma_at} + 1")
    string(SUBSTRING "${_ma_diff}" ${_ma_at} -1 _ma_hunk)
    # The hunk line names the function the change is in: "@@ ... @@ static ... name(".
    if(NOT _ma_hunk MATCHES "^@@ [^@\n]*@@ ([^(\n]+\\()")
      message(FATAL_ERROR "${_ma_patch}: the hunk line names no function")
    endif()
    set(_ma_function "${CMAKE_MATCH_1}")
    string(FIND "${_ma_hunk}" "\n" _ma_at)
    string(SUBSTRING "${_ma_hunk}" ${_ma_at} -1 _ma_body)
    string(REGEX REPLACE "\n\\+[^\n]*" "" _ma_expected "${_ma_body}")
    string(REGEX REPLACE "\n[ -]" "\n" _ma_expected "${_ma_expected}")
    string(REGEX REPLACE "\n-[^\n]*" "" _ma_fixed "${_ma_body}")
    string(REGEX REPLACE "\n[ +]" "\n" _ma_fixed "${_ma_fixed}")

    file(READ "${_ma_header}" _ma_text)
    string(FIND "${_ma_text}" "${_ma_expected}" _ma_at)
    string(FIND "${_ma_text}" "${_ma_expected}" _ma_at_last REVERSE)
    string(FIND "${_ma_text}" "${_ma_fixed}" _ma_fixed_at)
    string(FIND "${_ma_text}" "${_ma_fixed}" _ma_fixed_at_last REVERSE)
    # Inside the named function: its definition is the last one to start before
    # the lines, and no body ends (a brace in the first column) between them.
    set(_ma_in_function FALSE)
    if(NOT _ma_at EQUAL -1 AND _ma_at EQUAL _ma_at_last)
      string(SUBSTRING "${_ma_text}" 0 ${_ma_at} _ma_before)
      string(FIND "${_ma_before}" "\n${_ma_function}" _ma_function_at REVERSE)
      string(FIND "${_ma_before}" "\n}" _ma_body_end_at REVERSE)
      if(NOT _ma_function_at EQUAL -1 AND _ma_body_end_at LESS _ma_function_at)
        set(_ma_in_function TRUE)
      endif()
    endif()

    if(_ma_in_function)
      string(REPLACE "${_ma_expected}" "${_ma_fixed}" _ma_text "${_ma_text}")
      # Written only when it differs, so a configure again rebuilds nothing.
      file(WRITE "${_ma_copy_dir}/miniaudio.h.new" "${_ma_text}")
      file(COPY_FILE "${_ma_copy_dir}/miniaudio.h.new" "${_ma_copy_dir}/miniaudio.h" ONLY_IF_DIFFERENT)
      file(REMOVE "${_ma_copy_dir}/miniaudio.h.new")
      set(miniaudio_INCLUDE_DIRS "${_ma_copy_dir}")
      if(NOT miniaudio_FIND_QUIETLY)
        message(STATUS "miniaudio 0.11.25: ${_ma_header} patched with ${_ma_patch} (an open that cannot set "
                       "its device fails), as ${_ma_copy_dir}/miniaudio.h")
      endif()
    elseif(_ma_at EQUAL -1 AND NOT _ma_fixed_at EQUAL -1 AND _ma_fixed_at EQUAL _ma_fixed_at_last)
      # Fixed already, by whoever packaged it.
      file(REMOVE_RECURSE "${_ma_copy_dir}")
      if(NOT miniaudio_FIND_QUIETLY)
        message(STATUS "miniaudio 0.11.25: ${_ma_header} carries the fix of ${_ma_patch} already; used as is")
      endif()
    else()
      message(FATAL_ERROR "${_ma_header} is miniaudio 0.11.25 but does not hold, exactly once and inside "
                          "${_ma_function}...), the lines ${_ma_patch} changes:${_ma_expected}"
                          "It cannot be patched, and unpatched its Core Audio open can succeed with a freed "
                          "audio unit. Use miniaudio's own 0.11.25 release or a later 0.11 "
                          "(-Dminiaudio_INCLUDE_DIR=<the folder that holds miniaudio.h>).")
    endif()
  else()
    file(REMOVE_RECURSE "${_ma_copy_dir}")
    if(NOT miniaudio_FIND_QUIETLY)
      message(STATUS "miniaudio ${miniaudio_VERSION}: ${_ma_header} used as is (the patch for 0.11.25 is not needed)")
    endif()
  endif()
endif()

if(miniaudio_FOUND AND NOT TARGET miniaudio::miniaudio)
  add_library(miniaudio::miniaudio INTERFACE IMPORTED)
  # SYSTEM: the library's own header is not held to the project's warnings.
  set_target_properties(miniaudio::miniaudio PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${miniaudio_INCLUDE_DIRS}")
  target_include_directories(miniaudio::miniaudio SYSTEM INTERFACE "${miniaudio_INCLUDE_DIRS}")
endif()
unset(_ma_brew_prefix)
unset(_ma_hints)
unset(_ma_where)
unset(_ma_failure)
foreach(_ma_var IN ITEMS header patch copy_dir diff at at_last hunk function body expected fixed text fixed_at
                         fixed_at_last in_function before function_at body_end_at)
  unset(_ma_${_ma_var})
endforeach()
unset(_ma_var)
