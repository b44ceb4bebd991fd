// Core Audio: the context holds no connection of its own to lose; the system's
// audio service is reached anew by every call.
#include "platform/context_reach.h"

bool context_reaches_server(ma_context*) { return true; }
