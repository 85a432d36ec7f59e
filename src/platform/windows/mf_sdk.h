// The platform SDK's Media Foundation declarations, in the order they build in. ICodecAPI
// comes from strmif.h; icodecapi.h would define it a second time. The import libraries
// (mfuuid, strmiids, uuid) define every GUID the commands name, and the CODECAPI_ ones
// are __uuidof expressions, so no INITGUID file is needed.
#pragma once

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

// The fragmented MP4 sink (mfidl.h of the Windows SDK from Windows 8 on; mingw-w64's
// mfidl.h lacks it), declared as the SDK declares it.
STDAPI MFCreateFMPEG4MediaSink(IMFByteStream* byte_stream, IMFMediaType* video_type, IMFMediaType* audio_type,
                               IMFMediaSink** media_sink);
