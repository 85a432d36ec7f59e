// The one include that gives command code the Media Foundation names: the platform
// SDK on Windows, our own work-alike on FFmpeg everywhere else. Where the work-alike
// and the SDK differ in type (DWORD is unsigned long here, std::uint32_t there),
// command code uses the SDK's names, which both builds have.
#pragma once

#ifdef _WIN32
#include "platform/windows/mf_sdk.h"
#else
#include "platform/ffmpeg/sdk/mf.h"
#endif
