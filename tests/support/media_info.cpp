#include "support/media_info.h"

#include <iostream>

#include "support/host.h"

namespace {

// No field value holds it.
constexpr char separator = '|';

}  // namespace

std::map<std::string, std::string> media_info(const std::string& path, const std::string& kind,
                                              const std::vector<std::string>& fields) {
    // Each field once, one track: "Video;%A%|%B%|...\n" prints one line for every track
    // of the kind, the first of which counts.
    std::string inform = kind + ";";
    for (std::size_t i = 0; i < fields.size(); ++i) inform += (i ? "|%" : "%") + fields[i] + "%";
    inform += "\\n";
    HostRun run = run_command("/bin/sh", {"-c", "mediainfo --Inform=" + shell_quote(inform) + " " + shell_quote(path)});
    std::map<std::string, std::string> found;
    if (run.exit_code != 0) {
        std::cerr << "mediainfo failed (scripts/bootstrap installs it):\n" << run.err;
        return found;
    }
    std::string line = run.out.substr(0, run.out.find('\n'));
    std::size_t at = 0;
    for (const std::string& field : fields) {
        std::size_t end = line.find(separator, at);
        found[field] = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? line.size() : end + 1;
    }
    return found;
}
