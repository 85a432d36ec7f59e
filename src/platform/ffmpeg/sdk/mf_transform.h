// Encoder enumeration (MFTEnumEx with activation objects) and the two encoder
// services that the sink writer hands out per stream.
#pragma once

#include "platform/ffmpeg/sdk/mf_attributes.h"

struct MFT_REGISTER_TYPE_INFO {
    GUID guidMajorType;
    GUID guidSubtype;
};

enum : UINT32 {
    MFT_ENUM_FLAG_SYNCMFT = 0x1,
    MFT_ENUM_FLAG_ASYNCMFT = 0x2,
    MFT_ENUM_FLAG_HARDWARE = 0x4,
    MFT_ENUM_FLAG_FIELDOFUSE = 0x8,
    MFT_ENUM_FLAG_LOCALMFT = 0x10,
    MFT_ENUM_FLAG_TRANSCODE_ONLY = 0x20,
    MFT_ENUM_FLAG_ALL = 0x3F,
    MFT_ENUM_FLAG_SORTANDFILTER = 0x40,
};

extern const IID IID_IMFActivate;

// The commands read an encoder's registration only; nothing is ever activated.
struct IMFActivate : IMFAttributes {};

// The caller owns the returned array (CoTaskMemFree) and each object in it (Release).
HRESULT MFTEnumEx(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input_type,
                  const MFT_REGISTER_TYPE_INFO* output_type, IMFActivate*** activates, UINT32* count);

extern const GUID MFT_CATEGORY_VIDEO_ENCODER;
extern const GUID MFT_CATEGORY_AUDIO_ENCODER;
extern const GUID MFT_FRIENDLY_NAME_Attribute;
extern const GUID MF_TRANSFORM_FLAGS_Attribute;
extern const GUID MFT_ENUM_HARDWARE_URL_Attribute;

struct ICodecAPI : IUnknown {
    // S_OK when the encoder has the property, E_NOTIMPL otherwise.
    virtual HRESULT IsSupported(const GUID* api) = 0;
    // The values a property with a list of them takes; the caller clears each
    // (VariantClear) and frees the array (CoTaskMemFree).
    virtual HRESULT GetParameterValues(const GUID* api, VARIANT** values, ULONG* count) = 0;
    virtual HRESULT SetValue(const GUID* api, VARIANT* value) = 0;
};

struct IMFTransform : IUnknown {
    virtual HRESULT GetAttributes(IMFAttributes** attributes) = 0;
};

extern const IID IID_ICodecAPI;
extern const IID IID_IMFTransform;
extern const GUID CODECAPI_AVEncCommonRateControlMode;
extern const GUID CODECAPI_AVEncCommonMeanBitRate;
extern const GUID CODECAPI_AVEncMPVGOPSize;
extern const GUID CODECAPI_AVEncCommonQualityVsSpeed;
extern const GUID CODECAPI_AVEncNumWorkerThreads;
extern const GUID CODECAPI_AVEncVideoForceKeyFrame;
extern const GUID CODECAPI_AVEncMPVDefaultBPictureCount;
extern const GUID CODECAPI_AVEncCommonQuality;
extern const GUID CODECAPI_AVEncCommonMaxBitRate;
extern const GUID CODECAPI_AVEncCommonBufferSize;
extern const GUID CODECAPI_AVEncVideoEncodeQP;
