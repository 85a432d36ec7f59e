// One stream of the work-alike's sink writer: its types, the encoder that serves it,
// and the state its frames and packets carry on the way to the file.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/ffmpeg/core/av_handles.h"
#include "platform/ffmpeg/core/com_object.h"
#include "platform/ffmpeg/core/hns_time.h"
#include "platform/ffmpeg/writer/encoder_catalog.h"
#include "platform/ffmpeg/writer/encoder_services.h"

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
    UINT32 stride = 0;        // bytes per row of both NV12 planes
    bool host_times = false;  // frame times kept exactly, in 100-ns ticks
    // A fragmented file: a fragment ends before each of this stream's key frames.
    bool cut_at_key = false;
    bool muxed_any = false;

    // Audio.
    ResamplerHandle resampler;
    FifoHandle fifo;
    std::vector<std::vector<float>> planes;
    int64_t next_audio_pts = 0;
    bool audio_started = false;
};

}  // namespace mfx
