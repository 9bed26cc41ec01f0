"""A small source tree planted in a temporary folder, for the tests of the checks in scripts/
that take the tree to look at with --root."""

import os
import shutil
import subprocess
import sys
import tempfile


class Tree:
    def __init__(self, files, prefix="planted-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)

    def check(self, script):
        """Runs the check at the path `script` over this tree."""
        return subprocess.run([sys.executable, script, "--root", self.root], capture_output=True, text=True)

    def close(self):
        shutil.rmtree(self.root)


def faults(test, script, files, prefix="planted-"):
    """The lines the check at `script` prints over a tree of `files`; `test` (a TestCase)
    fails unless it exits 1 with lines and 0 without."""
    tree = Tree(files, prefix)
    try:
        done = tree.check(script)
    finally:
        tree.close()
    lines = done.stdout.splitlines()
    test.assertEqual(done.returncode, 1 if lines else 0, done.stdout + done.stderr)
    return lines
