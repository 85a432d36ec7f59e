// Loaded into the program ahead of its libraries (LD_PRELOAD): sends the process a
// SIGTERM from a library's start-up code, before the program's main runs, the way a
// host's early stop lands while the shared libraries start up.
#include <signal.h>
#include <unistd.h>

namespace {

[[gnu::constructor]] void stop_during_start_up() {
    kill(getpid(), SIGTERM);
}

}  // namespace
