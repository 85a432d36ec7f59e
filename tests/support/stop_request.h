// A stop request made the way a host makes one, in process: a real SIGTERM, taken by
// the watcher thread that harden_process starts. The request is forgotten again when
// the holder goes, so that later tests in the process run as usual.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/os.h"

class StopRequest {
public:
    // Blocks the stop signals here and in threads started from now on (call it before
    // any thread that must not take the signal); with `send`, sends one and waits
    // until it has been taken.
    explicit StopRequest(bool send = true) {
        os::harden_process();
        if (send) this->send();
    }
    ~StopRequest() { os::forget_stop_request(); }
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    static void send() {
        kill(getpid(), SIGTERM);
        while (!os::stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};
