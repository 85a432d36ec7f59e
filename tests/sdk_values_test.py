#!/usr/bin/env python3
"""The work-alike's Media Foundation and Win32 error codes are Windows' own.

A host reads the code in a failure line ("WriteSample failed (0xc00d36c8)") and looks it
up in Microsoft's list, so every HRESULT the work-alike's SDK declarations name must
have the value the Windows SDK headers give it (mingw-w64's copies, which the Windows
build compiles against)."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
headers = [pathlib.Path("/usr/share/mingw-w64/include") / name for name in ("mferror.h", "winerror.h")]
if not all(h.is_file() for h in headers):
    print("sdk_values_test: the mingw-w64 headers are not installed (scripts/bootstrap installs them)")
    sys.exit(1)

windows = {}
for header in headers:
    for m in re.finditer(r"#define\s+(\w+)\s+_HRESULT_TYPEDEF_\((0x[0-9A-Fa-f]+)L?\)", header.read_text(errors="ignore")):
        windows[m.group(1)] = int(m.group(2), 16)

ours = {}
for source in (root / "src/platform/ffmpeg").rglob("*.h"):
    for m in re.finditer(r"\b((?:MF_|E_|S_)\w*)\s*=\s*make_hresult\((0x[0-9A-Fa-f]+)u?\)", source.read_text()):
        ours[m.group(1)] = (int(m.group(2), 16), source.relative_to(root))

wrong = [f"{name} is {value:#010x} in {where}, Windows says {windows[name]:#010x}"
         for name, (value, where) in sorted(ours.items()) if name in windows and windows[name] != value]
unknown = [name for name in sorted(ours) if name not in windows]
if len(ours) < 20 or wrong or unknown:
    print("\n".join(wrong + [f"{name}: not in the Windows headers" for name in unknown]) or "too few codes found")
    sys.exit(1)
print(f"sdk_values_test: {len(ours)} codes equal Windows' own")
