# Finds the audio library, a single installed header, as miniaudio::miniaudio.
# Debian installs include/miniaudio.h, Homebrew include/miniaudio/miniaudio.h;
# the sources include <miniaudio.h>, so the folder that holds it is the include
# folder. The version is the header's own (find_package(miniaudio 0.11.25...<0.12)
# checks it), and the program reports it as built.
find_path(miniaudio_INCLUDE_DIR miniaudio.h PATH_SUFFIXES miniaudio)
if(miniaudio_INCLUDE_DIR)
  file(STRINGS "${miniaudio_INCLUDE_DIR}/miniaudio.h" _ma_ver REGEX "^#define MA_VERSION_(MAJOR|MINOR|REVISION) +[0-9]+")
  string(REGEX REPLACE ".*MAJOR +([0-9]+).*MINOR +([0-9]+).*REVISION +([0-9]+).*" "\\1.\\2.\\3" miniaudio_VERSION
                       "${_ma_ver}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(miniaudio
  REQUIRED_VARS miniaudio_INCLUDE_DIR
  VERSION_VAR miniaudio_VERSION
  HANDLE_VERSION_RANGE
  REASON_FAILURE_MESSAGE "run scripts/install-deps (it installs miniaudio 0.11.25)")

if(miniaudio_FOUND AND NOT TARGET miniaudio::miniaudio)
  add_library(miniaudio::miniaudio INTERFACE IMPORTED)
  # SYSTEM: the library's own header is not held to the project's warnings.
  set_target_properties(miniaudio::miniaudio PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${miniaudio_INCLUDE_DIR}")
  target_include_directories(miniaudio::miniaudio SYSTEM INTERFACE "${miniaudio_INCLUDE_DIR}")
endif()
