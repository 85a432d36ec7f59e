// The top-level boxes of an MP4 file, read from their sizes alone, as an independent
// reader sees where the index (moov) and the media data (mdat) sit.
#pragma once

#include <string>
#include <vector>

// The four-character types of the top-level boxes in file order. A box whose size
// does not fit the file ends the list with "?".
std::vector<std::string> top_level_boxes(const std::string& bytes);
