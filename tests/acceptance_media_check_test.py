"""scripts/acceptance_media_check as a refresh gone wrong meets it: a shipped file cut
short, one without B-frames or a set grown large fails and is named.

    QM_PROGRAM=build/quillmere_mfenc python3 tests/acceptance_media_check_test.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(ROOT, "scripts", "acceptance_media_check")
SHIPPED = os.path.join(ROOT, "scripts", "acceptance_media")
PROGRAM = os.environ.get("QM_PROGRAM", os.path.join(ROOT, "build", "quillmere_mfenc"))


class AcceptanceMediaCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-media-")
        self.folder = os.path.join(self.tmp, "media")
        shutil.copytree(SHIPPED, self.folder)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_check(self):
        run = subprocess.run([sys.executable, CHECK, "--program", PROGRAM, "--folder", self.folder],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        return run.returncode, run.stdout

    def test_the_shipped_set_passes(self):
        code, out = self.run_check()
        self.assertEqual(code, 0, out)
        self.assertIn("decode and give their figures", out)

    def test_a_file_cut_short_fails(self):
        path = os.path.join(self.folder, "video.mp4")
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[: len(data) * 2 // 3])
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertRegex(out, r"FAIL (ffprobe video\.mp4|video\.mp4)")
        self.assertIn("failed probe-shipped", out)

    def test_av_without_b_frames_fails(self):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=size=64x48:rate=24:duration=1",
                        "-c:v", "libx264", "-bf", "0", os.path.join(self.folder, "av.mp4")], check=True)
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn("FAIL av.mp4 has no reordered frames", out)

    def test_a_set_grown_large_fails(self):
        with open(os.path.join(self.folder, "extra.bin"), "wb") as f:
            f.write(bytes(64 * 1024))
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn("FAIL the shipped media take", out)


if __name__ == "__main__":
    unittest.main()
