// AAC from 16-bit PCM in the work-alike's sink writer: which PCM input a stream
// takes, and libavcodec's native encoder behind libswresample (s16 to float planes)
// and a FIFO that cuts the samples into whole AAC frames.
#pragma once

#include "platform/ffmpeg/sdk/mf.h"

struct AVFormatContext;

namespace mfx {

struct WriterStream;

// What Windows' AAC encoder takes: 16-bit PCM at 44.1 or 48 kHz, mono or stereo,
// in the rate and channel count of the output, at one of its four byte rates.
HRESULT accept_pcm(IMFMediaType* output, IMFMediaType* input);

HRESULT open_aac_encoder(WriterStream& s);

// One PCM sample at `time` (100 ns) into the FIFO, and every whole frame on to the
// encoder and into `output`.
HRESULT write_audio(WriterStream& s, IMFSample* sample, LONGLONG time, AVFormatContext* output);

// Whole AAC frames from the FIFO to the encoder; with `last`, the short rest too.
HRESULT drain_audio_fifo(WriterStream& s, bool last, AVFormatContext* output);

}  // namespace mfx
