// MediaInfo's answers about a file: a second reader of MP4 boxes and H.264 streams
// beside ffprobe, with its own parser of both (Debian's mediainfo, which
// scripts/bootstrap installs).
#pragma once

#include <map>
#include <string>
#include <vector>

// The named fields of the file's first track of `kind` ("General", "Video", "Audio")
// as `mediainfo --Inform` prints them; a field the track does not have is "". Empty
// when mediainfo cannot be run.
std::map<std::string, std::string> media_info(const std::string& path, const std::string& kind,
                                              const std::vector<std::string>& fields);
