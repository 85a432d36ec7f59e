// How a stream is to be shown, between FFmpeg's streams and Media Foundation's
// attributes, both ways: the colour description, the rotation and the pixel aspect
// ratio of a video type, and a stream's language. The source reader puts them on a
// stream's native type (the language on its stream descriptor, MF_SD_LANGUAGE); the
// sink writer takes them from a stream's types into the track (`colr`, the track
// header's matrix, `pasp`, the media header's language).
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/ffmpeg/core/com_object.h"

namespace mfx {

// Media Foundation's values beside the ones the commands set (mf_attributes.h).
enum : UINT32 {
    MFVideoTransferMatrix_BT601 = 2,
    MFVideoTransferMatrix_SMPTE240M = 3,
    MFVideoTransferMatrix_BT2020_10 = 4,
    MFVideoTransferMatrix_BT2020_12 = 5,
    MFNominalRange_0_255 = 1,
    MFVideoPrimaries_BT470_2_SysM = 3,
    MFVideoPrimaries_BT470_2_SysBG = 4,
    MFVideoPrimaries_SMPTE170M = 5,
    MFVideoPrimaries_SMPTE240M = 6,
    MFVideoPrimaries_EBU3213 = 7,
    MFVideoPrimaries_BT2020 = 9,
    MFVideoPrimaries_XYZ = 10,
    MFVideoPrimaries_DCI_P3 = 11,
    MFVideoTransFunc_10 = 1,  // linear
    MFVideoTransFunc_22 = 4,
    MFVideoTransFunc_240M = 6,
    MFVideoTransFunc_sRGB = 7,
    MFVideoTransFunc_28 = 8,
    MFVideoTransFunc_Log_100 = 9,
    MFVideoTransFunc_Log_316 = 10,
    MFVideoTransFunc_2020 = 13,
    MFVideoTransFunc_2084 = 15,
    MFVideoTransFunc_HLG = 16,
};

// A colour description in FFmpeg's code points (those of `colr` and the H.264 VUI).
struct ColourCodes {
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
};

// Each attribute of a video stream's picture that the file has and Media Foundation
// can say, on `type`: MF_MT_VIDEO_PRIMARIES, MF_MT_TRANSFER_FUNCTION, MF_MT_YUV_MATRIX
// and MF_MT_VIDEO_NOMINAL_RANGE (from `colr`, or the stream's own VUI where there is
// none), MF_MT_VIDEO_ROTATION (a track matrix that turns the picture by a quarter
// turn), MF_MT_PIXEL_ASPECT_RATIO (`pasp`, or the VUI's).
void describe_display(IMFMediaType* type, const AVStream& stream);

// The colour description of the first of two types (either may be null) that has
// each attribute; unspecified where neither has it or FFmpeg has no value for it.
ColourCodes colour_codes(IMFMediaType* out, IMFMediaType* in);

// A copied stream's picture as `type` describes it, on the track: colours, the
// rotation as the track's display matrix, the pixel aspect ratio. E_OUTOFMEMORY when
// the matrix cannot be had.
HRESULT apply_display(AVStream* stream, IMFMediaType* type);

// The stream's MF_SD_LANGUAGE as a VT_LPWSTR value: the ISO 639-2 code the container
// names. MF_E_ATTRIBUTENOTFOUND for a stream of no language ("und").
HRESULT stream_language(const AVStream& stream, PROPVARIANT* value);

// The track's language from the type's MF_SD_LANGUAGE, when it starts with an
// ISO 639-2 code (what an MP4 media header holds); otherwise the track keeps "und".
void apply_language(AVStream* stream, IMFMediaType* type);

}  // namespace mfx
