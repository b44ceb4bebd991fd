// The lock of the capture device: it serialises every open and close of the
// one device (the main thread's requests, the writer's session check and stall
// look) and guards the device, the session's state, the context's and the
// route's record of what the open device was opened by.
//
// Lock order: dev_lock, then the status queue's lock (status/status.h); the
// record of where a stream was moved (moved_lock, callbacks.cpp) and the
// silence asks' lock (status/silence_ask.cpp) are leaves, under which nothing
// is taken. Neither library callback ever takes dev_lock: the device is torn
// down with dev_lock held, and the library may call the notification callback
// from inside that teardown.
#pragma once

#include "platform/mutex.h"
#include "status/status.h"

// In this header, not in a file of its own, because every piece of the session
// names it in the lock annotations of its functions. The order below is the
// one clang checks (-Wthread-safety-beta); moved_lock states its own, after
// dev_lock, where it is declared.
inline Mutex dev_lock ACQUIRED_BEFORE(q_lock, ask_lock);
