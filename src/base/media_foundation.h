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
#else
#include "platform/ffmpeg/sdk/mf.h"
#endif
