"""A small file system for tests whose disk fills: a tmpfs mounted below the test's directory."""
import contextlib
import subprocess

import pytest


@contextlib.contextmanager
def mounted_tmpfs(tmp_path, size):
    """A tmpfs of `size` (as mount reads it: "1m"); the test is skipped where mounting is not allowed."""
    mount_point = tmp_path / f"tmpfs-{size}"
    mount_point.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount_point)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], capture_output=True)
