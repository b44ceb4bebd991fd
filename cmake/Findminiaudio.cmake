# Finds the audio library, a single installed header, as miniaudio::miniaudio.
# Debian installs include/miniaudio.h, Homebrew include/miniaudio/miniaudio.h;
# the sources include <miniaudio.h>, so the folder that holds it is the include
# folder. The version is the header's own (find_package(miniaudio 0.11.25...<0.12)
# checks it), and the program reports it as built.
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

if(miniaudio_FOUND AND NOT TARGET miniaudio::miniaudio)
  add_library(miniaudio::miniaudio INTERFACE IMPORTED)
  # SYSTEM: the library's own header is not held to the project's warnings.
  set_target_properties(miniaudio::miniaudio PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${miniaudio_INCLUDE_DIR}")
  target_include_directories(miniaudio::miniaudio SYSTEM INTERFACE "${miniaudio_INCLUDE_DIR}")
endif()
unset(_ma_brew_prefix)
unset(_ma_hints)
unset(_ma_where)
unset(_ma_failure)
