"""What the run knows of the program's commands and input layouts, in one place.

The layouts and the bytes of a frame of each come from schemas/encode.schema.json
(whose table a test of the suite checks against the program's own); the commands, the
schema of each one's line and the usage line from schemas/commands.json, the program's
command table as data (also checked equal to the program's by the suite).
"""

import json
import os

from .core import REPO

def _command_table():
    with open(os.path.join(REPO, "schemas", "commands.json"), encoding="utf-8") as f:
        return json.load(f)


_TABLE = _command_table()

USAGE = _TABLE["usage"]

# Each command's row: its schema and whether it takes an operand (probe's FILE).
COMMANDS = {row["command"]: row for row in _TABLE["commands"]}


def _encode_schema():
    with open(os.path.join(REPO, "schemas", "encode.schema.json"), encoding="utf-8") as f:
        return json.load(f)


_ENCODE = _encode_schema()

# Every "--input" layout, in the program's order.
LAYOUTS = tuple(_ENCODE["properties"]["input"]["enum"])

# Layout -> (numerator, denominator): a frame holds width * height * numerator / denominator bytes.
FRAME_BYTES = {name: tuple(row["const"]) for name, row in _ENCODE["$defs"]["frame_bytes"]["properties"].items()}


def frame_size(layout, width, height):
    numerator, denominator = FRAME_BYTES[layout]
    return width * height * numerator // denominator


def schema_name(args, doc):
    """The schema the line of a run with these arguments must match."""
    if isinstance(doc, dict) and len(doc) == 2 and doc.get("ok") is False and "error" in doc:
        return "failure"
    if not args or args[0] == "--version":
        return "version"
    row = COMMANDS.get(args[0])
    if row is None or (row["operand"] and len(args) < 2):
        return "failure"
    return row["schema"]
