"""scripts/version_check as a release sees it: a build whose line names another version
than its documents, or a document left behind at a bump, fails and is named.

    QM_PROGRAM=build/quillmere_mfenc python3 tests/version_check_test.py
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(ROOT, "scripts", "version_check")
PROGRAM = os.environ.get("QM_PROGRAM", os.path.join(ROOT, "build", "quillmere_mfenc"))
DOCUMENTS = ["CMakeLists.txt", "README.md", "schemas", os.path.join("scripts", "wine_checks"),
             os.path.join("packaging", "changelog.in")]


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(quillmere_mfenc VERSION (\S+)", f.read()).group(1)


def other_version(version):
    """The version one patch release before (or after, for x.y.0) this one."""
    major, minor, patch = (int(p) for p in version.split("."))
    return "%d.%d.%d" % (major, minor, patch - 1 if patch else patch + 1)


def edit(path, old, new, count=1):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert old in text, "%s lacks %r" % (path, old)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, count))


class VersionCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-version-")
        self.version = project_version()
        self.other = other_version(self.version)
        self.root = os.path.join(self.tmp, "checkout")
        for name in DOCUMENTS:
            source, target = os.path.join(ROOT, name), os.path.join(self.root, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            (shutil.copytree if os.path.isdir(source) else shutil.copyfile)(source, target)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_check(self, *args, program=PROGRAM):
        run = subprocess.run([sys.executable, CHECK, "--program", program, "--root", self.root] + list(args),
                             stdout=subprocess.PIPE, universal_newlines=True)
        return run.returncode, run.stdout

    def fake_program(self, version):
        path = os.path.join(self.tmp, "fake_program")
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho '{\"ok\": true, \"version\": \"%s\"}'\n" % version)
        os.chmod(path, 0o755)
        return path

    def test_the_checkout_as_it_is_agrees_with_the_program(self):
        code, out = self.run_check()
        self.assertEqual((code, out), (0, "every document names %s\n" % self.version))

    def test_a_program_that_names_another_version_fails_on_every_document(self):
        code, out = self.run_check(program=self.fake_program(self.other))
        self.assertEqual(code, 1, out)
        for where in ("CMakeLists.txt:", "README.md:", "scripts/wine_checks:"):
            self.assertIn("FAIL the program says %s, but %s" % (self.other, where), out)
        self.assertNotIn("every document", out)

    def test_a_document_left_behind_is_named_with_its_line(self):
        readme = os.path.join(self.root, "README.md")
        with open(readme, encoding="utf-8") as f:
            line = next(n for n, text in enumerate(f.read().splitlines(), 1)
                        if '"version": "%s"' % self.version in text)
        edit(readme, '"version": "%s"' % self.version, '"version": "%s"' % self.other)
        edit(os.path.join(self.root, "packaging", "changelog.in"), "(@PROJECT_VERSION@)", "(%s)" % self.other)
        with open(os.path.join(self.root, "schemas", "version.schema.json"), "a", encoding="utf-8") as f:
            f.write('{"examples": [{"ok": true, "version": "%s"}]}\n' % self.other)
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        self.assertIn("but README.md:%d names %s" % (line, self.other), lines[0])
        self.assertRegex(lines[1], r"but schemas/version\.schema\.json:\d+ names " + re.escape(self.other))
        self.assertIn("but packaging/changelog.in:1 names %s" % self.other, lines[2])

    def test_a_checkout_without_a_project_version_fails(self):
        edit(os.path.join(self.root, "CMakeLists.txt"), "project(quillmere_mfenc VERSION", "project(quillmere_mfenc")
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn("has no project version in CMakeLists.txt", out)

    def test_what_the_build_made_must_agree_too(self):
        build = os.path.join(self.tmp, "build")
        os.makedirs(build)
        with gzip.open(os.path.join(build, "changelog.gz"), "wt") as f:
            f.write("quillmere-mfenc (%s) unstable; urgency=medium\n" % self.other)
        code, out = self.run_check("--build", build)
        self.assertEqual(code, 1, out)
        self.assertIn("changelog.gz names %s" % self.other, out)
        if not shutil.which("dpkg-deb"):
            return
        package = os.path.join(self.tmp, "package")
        os.makedirs(os.path.join(package, "DEBIAN"))
        with open(os.path.join(package, "DEBIAN", "control"), "w") as f:
            f.write("Package: quillmere-mfenc\nVersion: %s\nArchitecture: amd64\nMaintainer: x <x@x.invalid>\n"
                    "Description: x\n" % self.other)
        deb = os.path.join(build, "quillmere-mfenc_%s_amd64.deb" % self.version)
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", package, deb], check=True,
                       stdout=subprocess.DEVNULL)
        with gzip.open(os.path.join(build, "changelog.gz"), "wt") as f:
            f.write("quillmere-mfenc (%s) unstable; urgency=medium\n" % self.version)
        self.assertEqual(self.run_check("--build", build)[0], 0)  # a .deb is looked at only with --debs
        code, out = self.run_check("--build", build, "--debs")
        self.assertEqual(code, 1, out)
        self.assertEqual(out, "FAIL the program says %s, but %s (its Version) names %s\n" % (
            self.version, deb, self.other))


if __name__ == "__main__":
    unittest.main()
