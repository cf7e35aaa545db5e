"""Every Python block of the README runs as it stands, each in a fresh interpreter. Only its
fixed places are moved: directories under /tmp go to the test's own directory and the cluster's
ports to free ones, so that runs side by side never meet. A block whose print lines end with
"# prints TEXT" prints exactly those texts, in order."""
import os
import re
import subprocess
import sys

import pytest

from cluster_procs import free_port

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
BLOCKS = re.findall(r"^```python\n(.*?)^```", open(os.path.join(ROOT, "README.md")).read(), re.S | re.M)
PRINTS = re.compile(r"^\s*print\(.*  # prints (.*)$", re.M)


def test_the_readme_has_its_python_blocks():
    assert len(BLOCKS) >= 6


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_a_readme_block_runs_as_it_stands(tmp_path, block):
    code = block.replace("/tmp/", f"{tmp_path}/")
    for port in sorted(set(re.findall(r"127\.0\.0\.1:(\d+)", code))):
        code = code.replace(f"127.0.0.1:{port}", f"127.0.0.1:{free_port()}")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(os.path.join(ROOT, "python")))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    shown = PRINTS.findall(block)
    if shown:
        assert done.stdout.splitlines() == shown
