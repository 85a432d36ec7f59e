// The audio decode pass of `probe`: the first audio stream decoded to 16-bit PCM
// from the start, its length measured, and every buffer handed to the figures asked for.
#include "base/buffer_lock.h"
#include "base/media_time.h"
#include "base/out_of_memory.h"
#include "base/read_loop.h"
#include "base/result.h"
#include "probe/probe_internal.h"

namespace {

struct PcmLayout {
    UINT32 sample_rate = 0;
    UINT32 channels = 0;
};

// The rate and channel count of the decoded PCM, from the current type (the native
// description where it has none). They can differ from the native ones: Windows
// describes HE-AAC natively by its core stream, at half the rate and, with parametric
// stereo, in mono. Read again whenever the reader says the current type changed.
PcmLayout pcm_layout(IMFSourceReader* reader, const AudioInfo& info) {
    PcmLayout layout{info.sample_rate, info.channels};
    ComRef<IMFMediaType> current;
    if (SUCCEEDED(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, current.put()))) {
        current->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &layout.sample_rate);
        current->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &layout.channels);
    }
    return layout;
}

// Sample frames decoded at one rate, added to the seconds when the rate changes.
struct RateSegment {
    UINT32 sample_rate = 0;
    std::int64_t frames = 0;

    void close_into(double& seconds) {
        if (sample_rate != 0) seconds += static_cast<double>(frames) / static_cast<double>(sample_rate);
        frames = 0;
    }
};

// The first audio stream alone, from the start, decoded to 16-bit PCM: the status
// of the type the reader is asked for.
HRESULT start_pcm_output(IMFSourceReader* reader) {
    reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
    reader->SetStreamSelection(MF_SOURCE_READER_FIRST_AUDIO_STREAM, TRUE);
    PROPVARIANT start;
    PropVariantInit(&start);
    start.vt = VT_I8;
    start.hVal.QuadPart = 0;
    reader->SetCurrentPosition(GUID_NULL, start);

    ComRef<IMFMediaType> pcm;
    HRESULT status = MFCreateMediaType(pcm.put());
    if (SUCCEEDED(status)) {
        pcm->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        pcm->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
        pcm->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
        status = reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, pcm.get());
    }
    return status;
}

}  // namespace

std::string run_audio_pass(IMFSourceReader* reader, const AudioInfo& info, RunningFigures& figures,
                           AudioPassResult& result, const PassProgress& progress) {
    if (HRESULT status = start_pcm_output(reader); FAILED(status))
        return failure_with_status("no AAC decoder for this file", status);

    PcmLayout layout = pcm_layout(reader, info);
    RateSegment segment{layout.sample_rate, 0};
    double decoded_to = 0;  // the end of the last buffer, for the progress lines
    auto on_read = [&](const SampleRead& read) {
        if (read.type_changed) {
            layout = pcm_layout(reader, info);
            if (layout.sample_rate != segment.sample_rate) {
                segment.close_into(result.decoded_seconds);
                segment.sample_rate = layout.sample_rate;
            }
        }
        if (!read.sample) return std::string();
        const double buffer_time = hns_to_seconds(read.time);
        if (result.first_time < 0) result.first_time = buffer_time;
        ComRef<IMFMediaBuffer> buffer;
        if (SUCCEEDED(read.sample->ConvertToContiguousBuffer(buffer.put()))) {
            // A buffer that cannot be locked holds no frames.
            BufferLock lock(buffer.get());
            const UINT32 stride = layout.channels == 0 ? 1 : layout.channels;  // samples per sample frame
            const UINT32 frames = (lock.current_length() / 2u) / stride;
            feed_figures(figures, PcmBuffer{lock.data(), frames, layout.channels, layout.sample_rate, buffer_time});
            result.decoded_frames += frames;
            segment.frames += frames;
            if (layout.sample_rate > 0) {
                decoded_to = buffer_time + static_cast<double>(frames) / layout.sample_rate;
                report_pass(progress, "audio", decoded_to);
            }
        }
        return std::string();
    };
    // A failed read ends the pass with what was decoded so far (a damaged stream);
    // memory that ran out ends the run, as everywhere, and so does a file that cannot
    // be read: what follows the failing read is not the end of the stream.
    auto on_failure = [](HRESULT status) {
        if (status == E_OUTOFMEMORY) return std::string(out_of_memory);
        if (file_read_failed(status)) return failure_with_status("reading the audio stream failed", status);
        return std::string();
    };
    report_pass(progress, "audio", 0);
    std::string message = read_to_end(reader, MF_SOURCE_READER_FIRST_AUDIO_STREAM, on_read, on_failure);
    segment.close_into(result.decoded_seconds);
    if (message.empty()) report_pass(progress, "audio", decoded_to, true);
    return message;
}
