"""The version each document of one build names: the program's line must agree with
the checkout it was built from (CMakeLists.txt, README.md's examples, the schemas'
examples, scripts/wine_checks' expected lines, packaging/changelog.in) and with what the
build made from them (the Debian changelog and the .deb), so that a release bumps all."""

import glob
import gzip
import os
import re
import shutil
import subprocess

VERSION_MEMBER = re.compile(r'"version": "([^"]*)"')
DEB_NAME = re.compile(r"quillmere-mfenc_([^_\s`]+)_[a-z0-9]+\.deb")
PROJECT = re.compile(r"project\(quillmere_mfenc VERSION (\S+)")
CHANGELOG_HEAD = re.compile(r"^quillmere-mfenc \(([^)]*)\)")


def lines_of(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def named_in(root, relative, patterns):
    """(where, version) of every match of the patterns in one file of the checkout."""
    path = os.path.join(root, relative)
    if not os.path.isfile(path):
        return []
    found = []
    for number, line in enumerate(lines_of(path), 1):
        for pattern in patterns:
            found += [("%s:%d" % (relative, number), m.group(1)) for m in pattern.finditer(line)]
    return found


def checkout_versions(root):
    """(where, version) of each version the checkout's documents name."""
    found = named_in(root, "CMakeLists.txt", [PROJECT])
    found += named_in(root, "README.md", [VERSION_MEMBER, DEB_NAME])
    for schema in sorted(glob.glob(os.path.join(root, "schemas", "*"))):
        found += named_in(root, os.path.relpath(schema, root), [VERSION_MEMBER])
    found += named_in(root, os.path.join("scripts", "wine_checks"), [VERSION_MEMBER])
    # The changelog names CMake's version through @PROJECT_VERSION@; a literal one must agree.
    found += [(w, v) for w, v in named_in(root, os.path.join("packaging", "changelog.in"), [CHANGELOG_HEAD])
              if v != "@PROJECT_VERSION@"]
    return found


def build_versions(build, debs):
    """(where, version) of what the build made: the Debian changelog and, with debs,
    any .deb (a stale one stays until scripts/package_check makes the next)."""
    found = []
    changelog = os.path.join(build, "changelog.gz")
    if os.path.isfile(changelog):
        with gzip.open(changelog, "rt", encoding="utf-8") as f:
            head = CHANGELOG_HEAD.match(f.readline())
        found.append((changelog, head.group(1) if head else "(no version in its first line)"))
    for deb in sorted(glob.glob(os.path.join(build, "quillmere-mfenc_*.deb"))) if debs else []:
        found.append((deb + " (its name)", DEB_NAME.search(os.path.basename(deb)).group(1)))
        if shutil.which("dpkg-deb"):
            field = subprocess.run(["dpkg-deb", "-f", deb, "Version"], stdout=subprocess.PIPE, universal_newlines=True)
            found.append((deb + " (its Version)", field.stdout.strip()))
    return found


def disagreements(program_version, root, build="", debs=False):
    """What names another version than the program's line, one text each; the checkout
    must name it somewhere (CMakeLists.txt at least)."""
    found = checkout_versions(root) + (build_versions(build, debs) if build else [])
    problems = ["%s names %s" % (where, version) for where, version in found if version != program_version]
    if not any(where.startswith("CMakeLists.txt") for where, _ in found):
        problems.append("%s has no project version in CMakeLists.txt" % root)
    return problems
