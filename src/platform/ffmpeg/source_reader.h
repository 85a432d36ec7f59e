// The work-alike's source reader (MFCreateSourceReaderFromURL, source_reader.cpp):
// libavformat demuxes the container (container), libavcodec decodes, and each
// stream delivers its compressed samples as stored or decoded NV12 / 16-bit PCM
// (stream_decoder). This header gathers what tests look at on its own: which
// container formats are read.
#pragma once

#include "platform/ffmpeg/container.h"
