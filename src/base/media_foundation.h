// The one include that gives command code the Media Foundation names: the platform
// SDK on Windows, our own work-alike on FFmpeg everywhere else. Where the work-alike
// and the SDK differ in type (DWORD is unsigned long here, std::uint32_t there),
// command code uses the SDK's names, which both builds have.
#pragma once

#ifdef _WIN32
#include "platform/windows/mf_sdk.h"
// The program's own sink writer attribute, not Windows': the samples carry the
// host's own times. Windows' sink writer ignores attributes it does not know and its
// MP4 sink keeps sample times in its own time scale; the work-alike keeps them
// exactly (a 100-ns track time scale) instead of in ticks of the nominal frame rate.
inline const GUID QM_SINK_WRITER_HOST_TIMES = {
    0x51a4e0f0, 0x6d66, 0x4e63, {0x9a, 0x11, 0x71, 0x75, 0x69, 0x6c, 0x6c, 0x6d}};
#else
#include "platform/ffmpeg/sdk/mf.h"
#endif
