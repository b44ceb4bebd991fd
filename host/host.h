// Host side of pemble-mic's stdout stream, for the end-to-end tests, the
// benchmarks and the demo tool: start the program as a child (process.h), send it
// request lines, decode and check every frame it writes (frames.h), analyse the
// audio (analysis.h) and keep it in WAV files (wav.h); a private audio server
// to run it against (test_server.h).
#pragma once

#include "analysis.h"
#include "frames.h"
#include "process.h"
#include "test_server.h"
#include "wav.h"
