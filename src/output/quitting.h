// The process is ending. Set once: by the main thread when protocol mode shuts
// down (app/protocol_mode.cpp), or by the writer when a write fails and the host
// is gone (output/writer.cpp). Read by the request loop, the writer, and the
// open handler, which opens nothing for a host that can no longer be written to.
//
// It lives here, beside the status queue and in the same small part below the
// capture session and the writer, because that is the lowest place all three
// reach: in the app the writer would have to include upward, and in the writer
// the capture session would.
#pragma once

#include <atomic>

inline std::atomic<int> quitting{0};  // sequentially consistent
