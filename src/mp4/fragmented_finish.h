// The end of a fragmented recording that succeeded: its part file made an ordinary MP4
// at --out by the same rewrite `recover` does (mp4/recovery.h), or with --finish 0
// left as it is for the caller to put in place.
#pragma once

#include <functional>
#include <string>

#include "mp4/writer.h"

// The fragmented part file (its stream closed) rewritten into an ordinary MP4 with
// every sample kept, the index first when `writer.faststart`; `make_line` called with
// the new file's size (the line exists before anything is replaced), then the new
// file renamed onto the destination and only after that the fragmented part file
// removed, so a kill in between leaves both files, never neither. Empty on success
// with `line` set; on failure the message: a stop removes the part file, any other
// failure keeps it (its note from part_file_left).
std::string finish_fragmented(Mp4Writer& writer, const std::function<std::string(const Mp4Finished&)>& make_line,
                              Mp4Finished finished, std::string& line);
