# macOS only: the metadata and signature the microphone permission needs.
#
# A command-line tool has no bundle, so macOS reads its Info.plist from the
# executable's __TEXT,__info_plist section: the linker embeds it there. Under the
# hardened runtime the microphone is refused, without a prompt, to a binary that
# lacks the audio-input entitlement, so every build is signed with it.

set(PEMBLE_SIGN_IDENTITY "-" CACHE STRING "codesign identity for pemble-mic ('-' signs ad hoc)")

set(_plist ${PROJECT_SOURCE_DIR}/macos/Info.plist)
set(_entitlements ${PROJECT_SOURCE_DIR}/macos/entitlements.plist)

# The signing identifier is the bundle identifier: read it from the one place it is written.
file(READ ${_plist} _plist_text)
string(REGEX MATCH "<key>CFBundleIdentifier</key>[ \t\r\n]*<string>([^<]+)</string>" _ ${_plist_text})
set(PEMBLE_BUNDLE_ID ${CMAKE_MATCH_1})
if(NOT PEMBLE_BUNDLE_ID)
  message(FATAL_ERROR "macos/Info.plist has no CFBundleIdentifier")
endif()

target_link_options(pemble-mic PRIVATE "LINKER:-sectcreate,__TEXT,__info_plist,${_plist}")
set_property(TARGET pemble-mic APPEND PROPERTY LINK_DEPENDS ${_plist})

find_program(CODESIGN codesign)
if(NOT CODESIGN)
  # Only the cross build for macOS (cmake/zig-macos.cmake) has no codesign: its
  # binary is a link check, never run.
  if(CMAKE_HOST_APPLE OR NOT CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "codesign not found")
  endif()
  message(STATUS "No codesign on this host: pemble-mic stays unsigned (a cross build, never run)")
  return()
endif()

add_custom_command(TARGET pemble-mic POST_BUILD
  COMMAND ${CODESIGN} --force --options runtime
          --identifier ${PEMBLE_BUNDLE_ID}
          --entitlements ${_entitlements}
          --sign ${PEMBLE_SIGN_IDENTITY}
          $<TARGET_FILE:pemble-mic>
  COMMENT "Signing pemble-mic as ${PEMBLE_BUNDLE_ID} with the audio-input entitlement"
  VERBATIM)

# Installing may rewrite the binary (its load paths), which would void the
# signature: sign the installed copy the same way, where it was installed
# (under DESTDIR when staged).
install(CODE "execute_process(COMMAND \"${CODESIGN}\" --force --options runtime
                --identifier \"${PEMBLE_BUNDLE_ID}\" --entitlements \"${_entitlements}\"
                --sign \"${PEMBLE_SIGN_IDENTITY}\"
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pemble-mic\"
              COMMAND_ERROR_IS_FATAL ANY)")
