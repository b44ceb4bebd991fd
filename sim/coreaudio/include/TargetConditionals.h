/* The simulated Core Audio targets macOS only. */
#pragma once
#define TARGET_OS_MAC 1
#define TARGET_OS_OSX 1
#define TARGET_OS_IPHONE 0
#define TARGET_OS_TV 0
#define TARGET_OS_WATCH 0
