// The one include that gives command code the Media Foundation names: the platform
// SDK on Windows, our own work-alike on FFmpeg everywhere else.
#pragma once

#ifdef _WIN32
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
#include "platform/ffmpeg/mf.h"
#endif
