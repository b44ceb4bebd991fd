// The capture devices for the list request and --list.
#pragma once

#include <vector>

#include <miniaudio.h>

#include "capture/dev_lock.h"

// The capture devices as ma_context_get_devices gives them (valid until the
// next enumeration), the default input marked by the platform's word where it
// has one, and each one's transport in the same order (capture/context.h).
// With no device open, a context whose server went away is made again first,
// and a failure renews it and tries once more. Main thread.
ma_result list_capture_devices(ma_device_info** infos, ma_uint32* count, std::vector<const char*>& transports)
    EXCLUDES(dev_lock);
