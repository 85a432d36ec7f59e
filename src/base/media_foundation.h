// The one include that gives command code the Media Foundation names: the platform
// SDK on Windows, our own work-alike on FFmpeg everywhere else.
#pragma once

#ifdef _WIN32
// ICodecAPI comes from strmif.h; icodecapi.h would define it a second time. The
// import libraries (mfuuid, strmiids, uuid) define every GUID the commands name,
// and the CODECAPI_ ones are __uuidof expressions, so no INITGUID file is needed.
// Where the work-alike and the SDK differ in type (DWORD is unsigned long here,
// std::uint32_t there), command code uses the SDK's names, which both builds have.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <propidl.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mferror.h>
#include <mfreadwrite.h>
#include <mftransform.h>
#include <codecapi.h>
#include <strmif.h>
// clang-format on
#ifdef __MINGW32__
// The sink writer attribute of Windows 8 and later that puts the MP4 index (moov)
// before the media data; mingw-w64's headers and import libraries do not have it.
inline constexpr GUID MF_MPEG4SINK_MOOV_BEFORE_MDAT = {
    0xf672e3ac, 0xe1e6, 0x4f10, {0xb5, 0xec, 0x5f, 0x3b, 0x30, 0x82, 0x88, 0x16}};
#endif
#else
#include "platform/ffmpeg/sdk/mf.h"
#endif
