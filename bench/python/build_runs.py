"""What the benchmarks that compare builds run by run share: the builds given as `--build NAME=DIR`,
one measurement in a process of its own that imports the build's `vessik/` from DIR, the median
(min-max) text of their tables, and what a measurement of node processes polls with."""
import argparse
import asyncio
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def build_list(given):
    builds = []
    for text in given:
        label, sep, lib = text.partition("=")
        if not sep or not label or not lib:
            raise SystemExit(f"--build takes NAME=DIR, not {text!r}")
        builds.append((label, lib))
    labels = [label for label, _ in builds]
    if not builds or len(set(labels)) != len(labels):
        raise SystemExit(f"give --build NAME=DIR at least once, each NAME once: {labels}")
    return builds


def run_alone(script, lib, child_args, limit, prefix):
    """Runs `script` with `child_args` and `--child-root` a temporary directory of its own (removed
    afterwards), importing the build in `lib`; killed after `limit` seconds. The run's result is the
    last JSON line it printed, with the load average at its start and how it ended."""
    root = tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("BENCH_DIR"))
    env = dict(os.environ, PYTHONPATH=str(Path(lib).resolve()))
    command = [sys.executable, str(Path(script).resolve()), *child_args, "--child-root", root]
    load = os.getloadavg()[0]
    # A session of its own: a run killed as hung takes its node processes with it.
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=limit)
        ended = f"exit {proc.returncode}"
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        ended = f"killed after {limit:.0f} s"
    finally:
        shutil.rmtree(root, ignore_errors=True)
    lines = [line for line in out.splitlines() if line.startswith("{")]
    run = json.loads(lines[-1]) if lines else {"failed": err.strip().splitlines()[-3:] or ended}
    run.setdefault("load", load)
    run["ended"] = ended
    return run


def spread(values, form="{:.2f}"):
    """Median (min-max) of the values; None stands for a run that never got there."""
    done = [v for v in values if v is not None]
    if not done:
        return "-"
    text = f"{form.format(statistics.median(done))} ({form.format(min(done))}-{form.format(max(done))})"
    return text + (f"; {len(values) - len(done)} never" if len(done) < len(values) else "")


async def until(check, limit, what, poll=0.05):
    """Polls the coroutine function `check` until it is true; TimeoutError naming `what` after `limit` s."""
    deadline = time.monotonic() + limit
    while not await check():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {limit:.0f} s")
        await asyncio.sleep(poll)


def status_mb(pid, field):
    """A field of /proc/PID/status given in kB (VmHWM, VmRSS), in MB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} for process {pid}")


def load_text():
    """The load average now: "1.00 2.00 3.00 (1, 5, 15 min)"."""
    load = os.getloadavg()
    return f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (1, 5, 15 min)"


def interleaved(builds, rounds, measure):
    """`measure(label, lib)` for every build, `rounds` times, the builds' order turning each round
    (first, second, then second, first), each run printed as it ends: the runs by build label."""
    runs = {label: [] for label, _ in builds}
    for r in range(rounds):
        for label, lib in builds if r % 2 == 0 else builds[::-1]:
            run = measure(label, lib)
            print(f"  round {r + 1} {label}: {json.dumps(run)}", flush=True)
            runs[label].append(run)
    return runs


def ratios(mine, theirs, field):
    """Each round's `field` against the reference build's in the same round ("-" where either run
    failed or has none): "0.98, 1.02, 1.00"."""
    out = []
    for m, t in zip(mine, theirs):
        ok = all("failed" not in r and r.get(field) for r in (m, t))
        out.append(f"{m[field] / t[field]:.2f}" if ok else "-")
    return ", ".join(out)


def bench_parser():
    """The options every builds-interleaved benchmark takes: --build (repeatable), --rounds, and the
    hidden ones of a measurement's own process."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                        help="a build: NAME and the directory holding its vessik/ (give it once per build)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--child-root", help=argparse.SUPPRESS)
    return parser


def run_bench(parser, child, main):
    """One measurement (`child`, a coroutine function) in a process started by run_alone, else the
    whole benchmark (`main`)."""
    parsed = parser.parse_args()
    if parsed.child:
        asyncio.run(child(parsed))
    else:
        main(parsed)
