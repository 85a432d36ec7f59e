// One stream of the work-alike's sink writer: its types, the encoder that serves it,
// and what every kind of stream shares on the way to the file: the bytes of a
// sample, and the loop that takes packets out of an encoder.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/ffmpeg/av_handles.h"
#include "platform/ffmpeg/com_object.h"
#include "platform/ffmpeg/encoder_catalog.h"
#include "platform/ffmpeg/encoder_services.h"
#include "platform/ffmpeg/hns_time.h"

namespace mfx {

enum class StreamKind { video_encode, audio_encode, passthrough };

struct WriterStream {
    Owned<IMFMediaType> output_type;
    Owned<IMFMediaType> input_type;  // empty until SetInputMediaType; empty means pass-through
    StreamKind kind = StreamKind::passthrough;
    AVStream* stream = nullptr;
    AVRational time_base = hns_time_base;  // of the packets handed to the muxer

    // Encoders.
    std::vector<EncoderChoice> candidates;  // in order of preference; the first is the chosen one
    std::shared_ptr<CodecApiValues> settings = std::make_shared<CodecApiValues>();
    CodecContextHandle encoder;

    // Video: frame durations by presentation time, for the packets that come back.
    std::map<int64_t, int64_t> durations;
    int64_t default_duration = 0;
    int64_t last_pts = AV_NOPTS_VALUE;
    UINT32 stride = 0;  // bytes per row of both NV12 planes

    // Audio.
    ResamplerHandle resampler;
    FifoHandle fifo;
    std::vector<std::vector<float>> planes;
    int64_t next_audio_pts = 0;
    bool audio_started = false;
};

// The bytes of a sample's one buffer (or of its buffers joined), kept in memory by
// the reference to that buffer.
struct SampleBytes {
    Owned<IMFMediaBuffer> buffer;
    BYTE* data = nullptr;
    DWORD length = 0;
};
HRESULT sample_bytes(IMFSample* sample, SampleBytes& bytes);
// The sample's duration, or -1 when it has none.
LONGLONG sample_duration(IMFSample* sample);

// One frame (or the flush, for null) into the stream's encoder, and every packet that
// comes out into `output`.
HRESULT encode_frame(WriterStream& s, AVFrame* frame, AVFormatContext* output);

}  // namespace mfx
