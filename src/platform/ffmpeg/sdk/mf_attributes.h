// Attribute stores, media types, samples and memory buffers of the work-alike, and
// the GUIDs that name attributes, major types and formats.
#pragma once

#include "platform/ffmpeg/sdk/mf_base.h"

extern const IID IID_IMFAttributes;
extern const IID IID_IMFMediaType;
extern const IID IID_IMFMediaBuffer;
extern const IID IID_IMFSample;

// Only the members that the commands, the tests or the work-alike itself call.
struct IMFAttributes : IUnknown {
    virtual HRESULT GetUINT32(REFGUID key, UINT32* value) = 0;
    virtual HRESULT GetUINT64(REFGUID key, UINT64* value) = 0;
    virtual HRESULT GetGUID(REFGUID key, GUID* value) = 0;
    virtual HRESULT GetStringLength(REFGUID key, UINT32* length) = 0;
    virtual HRESULT GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) = 0;
    virtual HRESULT GetBlobSize(REFGUID key, UINT32* size) = 0;
    virtual HRESULT GetBlob(REFGUID key, UINT8* buffer, UINT32 buffer_size, UINT32* size) = 0;
    virtual HRESULT SetUINT32(REFGUID key, UINT32 value) = 0;
    virtual HRESULT SetUINT64(REFGUID key, UINT64 value) = 0;
    virtual HRESULT SetGUID(REFGUID key, REFGUID value) = 0;
    virtual HRESULT SetString(REFGUID key, LPCWSTR value) = 0;
    virtual HRESULT SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) = 0;
    virtual HRESULT DeleteAllItems() = 0;
    virtual HRESULT CopyAllItems(IMFAttributes* destination) = 0;
};

struct IMFMediaType : IMFAttributes {};

struct IMFMediaBuffer : IUnknown {
    virtual HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) = 0;
    virtual HRESULT Unlock() = 0;
    virtual HRESULT GetCurrentLength(DWORD* length) = 0;
    virtual HRESULT SetCurrentLength(DWORD length) = 0;
};

struct IMFSample : IMFAttributes {
    virtual HRESULT GetSampleTime(LONGLONG* time) = 0;
    virtual HRESULT SetSampleTime(LONGLONG time) = 0;
    virtual HRESULT GetSampleDuration(LONGLONG* duration) = 0;
    virtual HRESULT SetSampleDuration(LONGLONG duration) = 0;
    virtual HRESULT GetBufferCount(DWORD* count) = 0;
    virtual HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) = 0;
    virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) = 0;
    virtual HRESULT AddBuffer(IMFMediaBuffer* buffer) = 0;
    virtual HRESULT GetTotalLength(DWORD* length) = 0;
};

// Two 32-bit values packed in one UINT64 attribute (sizes and ratios), the upper one
// first, as the SDK's inline helpers of the same names do. A failed Get leaves both
// outputs as they were.
HRESULT MFSetAttribute2UINT32asUINT64(IMFAttributes* attributes, REFGUID key, UINT32 high, UINT32 low);
HRESULT MFGetAttribute2UINT32asUINT64(IMFAttributes* attributes, REFGUID key, UINT32* high, UINT32* low);
HRESULT MFSetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32 width, UINT32 height);
HRESULT MFGetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32* width, UINT32* height);
HRESULT MFSetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32 numerator, UINT32 denominator);
HRESULT MFGetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32* numerator, UINT32* denominator);

inline constexpr ULONG MF_VERSION = 0x20070;
inline constexpr DWORD MFSTARTUP_LITE = 1;
inline constexpr DWORD MFSTARTUP_FULL = 0;

HRESULT MFStartup(ULONG version, DWORD flags);
HRESULT MFShutdown();
HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32 initial_size);
HRESULT MFCreateMediaType(IMFMediaType** media_type);
HRESULT MFCreateSample(IMFSample** sample);
HRESULT MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer** buffer);

// Values of attributes that the commands set.
enum : UINT32 {
    MFVideoInterlace_Progressive = 2,
    MFVideoTransferMatrix_BT709 = 1,
    MFNominalRange_16_235 = 2,
    MFVideoPrimaries_BT709 = 2,
    MFVideoTransFunc_709 = 5,
    eAVEncH264VProfile_High = 100,
    eAVEncCommonRateControlMode_CBR = 0,
    eAVEncCommonRateControlMode_PeakConstrainedVBR = 1,
    eAVEncCommonRateControlMode_UnconstrainedVBR = 2,
    eAVEncCommonRateControlMode_Quality = 3,
};

// Major types and formats.
extern const GUID MFMediaType_Video;
extern const GUID MFMediaType_Audio;
extern const GUID MFVideoFormat_H264;
extern const GUID MFVideoFormat_HEVC;
extern const GUID MFVideoFormat_AV1;
extern const GUID MFVideoFormat_NV12;
extern const GUID MFAudioFormat_AAC;
extern const GUID MFAudioFormat_PCM;
extern const GUID MFAudioFormat_Float;
extern const GUID MFAudioFormat_MP3;
// Formats the work-alike reports for streams that have no name of their own above.
extern const GUID MFVideoFormat_Other;
extern const GUID MFAudioFormat_Other;

// Media type attributes.
extern const GUID MF_MT_MAJOR_TYPE;
extern const GUID MF_MT_SUBTYPE;
extern const GUID MF_MT_AVG_BITRATE;
extern const GUID MF_MT_INTERLACE_MODE;
extern const GUID MF_MT_MPEG2_PROFILE;
extern const GUID MF_MT_FRAME_SIZE;
extern const GUID MF_MT_FRAME_RATE;
extern const GUID MF_MT_PIXEL_ASPECT_RATIO;
extern const GUID MF_MT_DEFAULT_STRIDE;
extern const GUID MF_MT_FIXED_SIZE_SAMPLES;
extern const GUID MF_MT_SAMPLE_SIZE;
extern const GUID MF_MT_ALL_SAMPLES_INDEPENDENT;
extern const GUID MF_MT_YUV_MATRIX;
extern const GUID MF_MT_VIDEO_NOMINAL_RANGE;
extern const GUID MF_MT_VIDEO_PRIMARIES;
extern const GUID MF_MT_TRANSFER_FUNCTION;
extern const GUID MF_MT_VIDEO_ROTATION;  // UINT32: MFVideoRotationFormat, degrees 0, 90, 180, 270
extern const GUID MF_MT_AUDIO_BITS_PER_SAMPLE;
extern const GUID MF_MT_AUDIO_SAMPLES_PER_SECOND;
extern const GUID MF_MT_AUDIO_NUM_CHANNELS;
extern const GUID MF_MT_AUDIO_AVG_BYTES_PER_SECOND;
extern const GUID MF_MT_AUDIO_BLOCK_ALIGNMENT;
extern const GUID MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION;
extern const GUID MF_MT_MPEG_SEQUENCE_HEADER;  // codec private data (avcC, AudioSpecificConfig)
extern const GUID MF_MT_USER_DATA;

// Sample attributes.
extern const GUID MFSampleExtension_CleanPoint;
extern const GUID MFSampleExtension_DecodeTimestamp;

// Sink writer, source reader and presentation attributes.
extern const GUID MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS;
extern const GUID MF_TRANSCODE_CONTAINERTYPE;
// Not Windows': the program's own sink writer attribute (UINT32, nonzero): the
// samples carry the host's own times, kept exactly by a 100-ns video time scale.
extern const GUID QM_SINK_WRITER_HOST_TIMES;
extern const GUID MFTranscodeContainerType_MPEG4;
extern const GUID MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING;
extern const GUID MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING;
extern const GUID MF_PD_DURATION;
extern const GUID MF_SD_LANGUAGE;  // string: the language of a stream (its stream descriptor)
