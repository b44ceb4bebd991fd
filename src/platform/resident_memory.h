// Memory for buffers that a real-time thread writes: every page resident before
// the first write, so that no page fault ever lands in the capture callback.
#pragma once

#include <cstddef>

// bytes of memory, every page present and filled with 0xFF; null on failure.
// Never freed: the buffers live as long as the process. Where the system has
// transparent huge pages it asks for them: the pre-touch then costs two faults
// of 2 MiB instead of one per 4 KiB page, which was most of the program's start-up.
void* resident_alloc(size_t bytes);
