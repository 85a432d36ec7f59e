"""Where the run is, the outcome of a case (Failed, Skipped), tolerances and file helpers."""

import os
import re


# scripts/, and the checkout it belongs to (schemas/ is read from there).
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(HERE)
# The few media files the run ships for the platforms that cannot make them
# (scripts/refresh_acceptance_media remakes them).
SHIPPED = os.path.join(HERE, "acceptance_media")
ON_WINDOWS = os.name == "nt"

# Wine's own stderr lines, not the program's.
WINE_NOISE = re.compile(
    r"^(wine: |wine client error|[0-9a-f]{4}:(err|fixme|warn|trace):|it looks like wine32 is missing|"
    r"multiarch needs to be enabled|execute \"dpkg --add-architecture|apt-get install wine32|as root, please execute)"
)
PART_NAME = re.compile(r"^\..+\.[^.]+\.quillmere-part$")

# How far a probe figure may stray from the table made on Linux: the same frames and
# WAV go through another platform's encoders, which are lossy in their own way.
LUMA_TOLERANCE = 2.0
TIME_TOLERANCE = 0.0005
ONSET_TOLERANCE = 0.05
DECODED_SECONDS_TOLERANCE = 0.1


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def require(condition, message):
    if not condition:
        raise Failed(message)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def long_form(path):
    """A path Python itself can use past MAX_PATH on Windows."""
    path = os.path.abspath(path)
    return "\\\\?\\" + path if ON_WINDOWS and not path.startswith("\\\\?\\") else path
