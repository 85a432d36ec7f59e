// The work-alike's source reader (MFCreateSourceReaderFromByteStream, source_reader.cpp)
// over a byte stream from MFCreateFile (byte_stream.cpp): libavformat demuxes the
// container (container), libavcodec decodes, and each stream delivers its compressed
// samples as stored or decoded NV12 / 16-bit PCM (stream_decoder). This header gathers
// what tests look at on their own: which container formats are read, and the MP4
// header check.
#pragma once

#include "platform/ffmpeg/container.h"
#include "platform/ffmpeg/mp4_header_check.h"
