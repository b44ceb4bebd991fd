/* The audio library's implementation, compiled once, with only the platform's
   own backend (the build defines MA_ENABLE_PULSEAUDIO or MA_ENABLE_COREAUDIO for
   this file) and none of the parts the program never uses. On Linux libpulse is
   loaded at run time, so the binary does not depend on it being installed. */
#define MA_ENABLE_ONLY_SPECIFIC_BACKENDS
#define MA_NO_DECODING
#define MA_NO_ENCODING
#define MA_NO_ENGINE
#define MA_NO_NODE_GRAPH
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_GENERATION
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>
