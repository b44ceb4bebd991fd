// Core Audio: a failed device initialisation releases what it created itself.
#include "platform/device_cleanup.h"

void release_failed_device(ma_device*) {}
