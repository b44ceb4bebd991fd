/* The audio library's implementation, compiled once, with only the platform's
   own backend (the build defines MA_ENABLE_PULSEAUDIO or MA_ENABLE_COREAUDIO for
   this file) and none of the parts the program never uses. On Linux libpulse is
   loaded at run time, so the binary does not depend on it being installed.
   The custom backend is compiled in too, for the unit tests alone: it lets them
   stand a backend of their own behind the session's real device calls. The
   program never lists it, so it is never tried. */
#define MA_ENABLE_ONLY_SPECIFIC_BACKENDS
#define MA_ENABLE_CUSTOM
#define MA_NO_DECODING
#define MA_NO_ENCODING
#define MA_NO_ENGINE
#define MA_NO_NODE_GRAPH
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_GENERATION
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>
