// The lock of the capture device: it serialises every open and close of the
// one device (the main thread's requests, the writer's session check and stall
// watch) and guards the session's state, the context's and the route's record
// of what the open device was opened by.
//
// Lock order: dev_lock, then the status queue's lock (output/status.h); the
// route's record of a moved stream (route_moved_lock, route.cpp) and the
// silence asks' lock (output/silence_ask.cpp) are leaves, under which nothing
// is taken. Neither library callback ever takes dev_lock: the device is torn
// down with dev_lock held, and the library may call the notification callback
// from inside that teardown.
#pragma once

#include "output/status.h"
#include "platform/mutex.h"

// In this header, not in a file of its own, because every piece of the session
// names it in the lock annotations of its functions. The order below is the
// one clang checks (-Wthread-safety-beta); route_moved_lock states its own,
// after dev_lock, where it is declared.
inline Mutex dev_lock ACQUIRED_BEFORE(q_lock, ask_lock);
