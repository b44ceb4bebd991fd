// Whether the audio context still reaches its server.
#pragma once

#include <miniaudio.h>

// False once the server that ctx connected to has gone away. A context has no
// word of its own for that, and a device opened on a dead one still works (it
// makes its own connection) while the context's names and lists are gone.
// Main thread, with ctx live and nothing else using it.
bool context_reaches_server(ma_context* ctx);
