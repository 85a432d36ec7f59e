// Everything the commands see of Media Foundation when the build is not for Windows.
#pragma once

#include "platform/ffmpeg/sdk/mf_attributes.h"
#include "platform/ffmpeg/sdk/mf_base.h"
#include "platform/ffmpeg/sdk/mf_byte_stream.h"
#include "platform/ffmpeg/sdk/mf_readwrite.h"
#include "platform/ffmpeg/sdk/mf_transform.h"
