"""Files that are pipes, for the module's file paths: a pipe that a child
process fills from bytes, or drains into bytes, a piece at a time, opened by
its /dev/fd path as /dev/stdin or a shell's process substitution are; and a
periodic signal with a Python handler, which interrupts the reads and writes
that wait on such a pipe (Python installs its handlers without SA_RESTART)."""
import contextlib
import select
import signal
import subprocess
import sys

from wait_support import RUN_S

# The child: copies `source` to `target` ("-" for its standard input or
# output) `piece` bytes at a time, resting `pause` seconds after each piece,
# so that the other end waits on the pipe now and then.
_PACED_COPY = r"""
import os, sys, time
source, target, piece, pause = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
src = 0 if source == "-" else os.open(source, os.O_RDONLY)
dst = 1 if target == "-" else os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
while True:
    data = os.read(src, piece)
    if not data:
        break
    while data:
        data = data[os.write(dst, data):]
    time.sleep(pause)
"""


def _child(source, target, piece, pause, **pipes):
    return subprocess.Popen([sys.executable, "-c", _PACED_COPY, str(source), str(target), str(piece), str(pause)],
                            stderr=subprocess.DEVNULL, **pipes)


def _end(child, end):
    """Closes our end of the child's pipe (a reader that stopped early lets
    the child's next write fail) and waits for the child."""
    end.close()
    try:
        child.wait(RUN_S)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@contextlib.contextmanager
def pipe_from(data, tmp_path, piece=4096, pause=0.001):
    """The /dev/fd path of a pipe that a child fills with `data`, once its
    first piece is in the pipe."""
    source = tmp_path / "pipe_source"
    source.write_bytes(data)
    child = _child(source, "-", piece, pause, stdout=subprocess.PIPE)
    try:
        select.select([child.stdout], [], [], RUN_S)
        yield f"/dev/fd/{child.stdout.fileno()}"
    finally:
        _end(child, child.stdout)


class Drained:
    """What a child drained from a pipe: `data`, once the with block ended."""
    data = None


@contextlib.contextmanager
def pipe_to(tmp_path, piece=4096, pause=0.001):
    """(the /dev/fd path of a pipe that a child drains, a Drained)."""
    target = tmp_path / "pipe_target"
    child = _child("-", target, piece, pause, stdin=subprocess.PIPE)
    drained = Drained()
    try:
        yield f"/dev/fd/{child.stdin.fileno()}", drained
    finally:
        _end(child, child.stdin)
    drained.data = target.read_bytes()


@contextlib.contextmanager
def periodic_signal(on, interval=0.0005):
    """SIGALRM every `interval` seconds (when `on`) to a Python handler; the
    list yielded grows by one each time the handler runs."""
    runs = []
    if not on:
        yield runs
        return
    previous = signal.signal(signal.SIGALRM, lambda *_: runs.append(1))
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    try:
        yield runs
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
