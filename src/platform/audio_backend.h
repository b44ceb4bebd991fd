// The one audio backend the program uses on this platform.
#pragma once

#include <miniaudio.h>

// The platform's own audio system; no other backend is ever tried.
ma_backend platform_backend();
