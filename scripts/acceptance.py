#!/usr/bin/env python3
"""One acceptance run of a quillmere_mfenc build, as a host application sees it.

    py scripts\\acceptance.py --program quillmere_mfenc.exe --report report.json      (Windows)
    scripts/acceptance.py --program build/quillmere_mfenc                             (Linux)
    scripts/acceptance.py --program build-win/quillmere_mfenc.exe --runner wine       (Wine)

Python 3.8 or later, standard library only. The program is driven only as a host drives it:
arguments, standard input, its one line on standard output, its exit code and the
files it leaves. Every line is checked against schemas/ (member order and printed
decimals included), every case names the README sentence it checks, and each case
ends passed, failed (with the line and what was expected) or skipped (not supported
on this platform, with the reason; a skip never counts as a pass). The last line is
"N passed, N failed, N skipped"; the exit code is 1 when any case failed.

The cases and their helpers are the package qm_acceptance beside this file (the cases
grouped by concern in cases_*.py, the schema validator, the MP4 box reader, the runner;
catalog.py is where the run learns the commands and the input layouts).

Media the program cannot make here (no encoder, as under Wine, or no B-frames) are
taken from scripts/acceptance_media/, which scripts/refresh_acceptance_media remakes:
av.mp4 (with B-frames, also for mux) and video.mp4, both from the Linux build.
--media DIR supplies files of those names (and a bframes.mp4) in their place;
--keep-media DIR copies the media this run made there.
--expected FILE (scripts/acceptance_expected.json by default) holds the probe figures
that this run's media must give; --write-expected FILE writes this run's figures
(scripts/test keeps them in build/; given the --expected file itself it refreshes the
table instead of comparing with it: QM_REFRESH_EXPECTED=1 scripts/test).
--expect-fail CASE,... names cases known to fail on this build (each issue that
fixes one removes it): they still count as failed, but only other failures, or one
of them passing, make the exit code 1.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qm_acceptance.runner import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
