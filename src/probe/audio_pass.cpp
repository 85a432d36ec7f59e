// The audio decode pass of `probe`: the first audio stream decoded to 16-bit PCM
// from the start, its length measured and on request its onsets listed.
#include <cstdio>

#include "base/buffer_lock.h"
#include "base/media_time.h"
#include "base/out_of_memory.h"
#include "base/read_loop.h"
#include "base/result.h"
#include "probe/probe_internal.h"

std::int32_t frame_peak(const BYTE* frame, UINT32 channels) {
    std::int32_t peak = 0;
    for (UINT32 c = 0; c < channels; ++c) {
        // Little-endian 16-bit, read byte by byte: the buffer promises no alignment.
        auto sample = static_cast<std::int16_t>(frame[2 * c] | (frame[2 * c + 1] << 8));
        std::int32_t magnitude = sample < 0 ? -static_cast<std::int32_t>(sample) : sample;
        if (magnitude > peak) peak = magnitude;
    }
    return peak;
}

void feed_onset_detector(OnsetDetector& detector, std::int32_t peak, UINT32 index, double buffer_time,
                         UINT32 sample_rate, std::string& list) {
    if (peak >= onset_threshold) {
        if (!detector.active && detector.emitted < max_onsets) {
            // Without a sample rate the position inside the buffer has no time;
            // the buffer's own time keeps the entry a finite number.
            double offset = sample_rate ? static_cast<double>(index) / static_cast<double>(sample_rate) : 0.0;
            char entry[40];
            std::snprintf(entry, sizeof entry, "%.6f", offset + buffer_time);
            if (detector.emitted > 0) list += ", ";
            list += entry;
            ++detector.emitted;
        }
        detector.active = true;
        detector.quiet_run = 0;
    } else if (detector.active) {
        ++detector.quiet_run;
        if (detector.quiet_run > static_cast<std::int64_t>(sample_rate / 20)) detector.active = false;
    }
}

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

}  // namespace

std::string run_audio_pass(IMFSourceReader* reader, const AudioInfo& info, const ProbeOptions& options,
                           AudioPassResult& result, const PassProgress& progress) {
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
    pcm.reset();
    if (FAILED(status)) return failure_with_status("no AAC decoder for this file", status);

    PcmLayout layout = pcm_layout(reader, info);
    RateSegment segment{layout.sample_rate, 0};
    OnsetDetector detector;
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
            for (UINT32 j = 0; j < frames; ++j) {
                std::int32_t peak =
                    frame_peak(lock.data() + static_cast<std::size_t>(j) * stride * 2u, layout.channels);
                if (options.audio_onsets)
                    feed_onset_detector(detector, peak, j, buffer_time, layout.sample_rate, result.onset_list);
            }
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
