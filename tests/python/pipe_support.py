"""Files that are pipes, for the module's file paths: a pipe that a child
process fills from bytes, or drains into bytes, a piece at a time, opened by
its /dev/fd path as /dev/stdin or a shell's process substitution are; a
periodic signal with a Python handler, which interrupts the reads and writes
that wait on such a pipe (Python installs its handlers without SA_RESTART);
and a pipe or FIFO left quiet while a call waits on it, with SIGINT sent
from another process meanwhile (signalled_wait)."""
import contextlib
import os
import select
import signal
import subprocess
import sys
import time

from wait_support import PATIENCE_S, RUN_S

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


# ---- a signal from another process while a call waits on a quiet end ----

# The other process: holds the other end of the test's pipe or FIFO, leaves
# it quiet while the call waits on it, sends the test SIGINT once the test's
# main thread sleeps in the call, and then lets the call go on. Arguments:
# the test's pid, the kind of wait, the fd of the other end of the pipe (or
# the FIFO's path), the files of the bytes written before and after the
# signal, the file where a drained pipe's bytes go, the fds of the control
# pipe (from the test) and of the status pipe (to the test), and how long it
# waits for the test.
#   read:       the test reads a pipe: the first bytes are written at once,
#               the rest once the test says so, then the end is closed;
#   open:       the test opens a FIFO for reading: it is opened for writing,
#               and all bytes written, once the test says so;
#   write:      the test writes into a pipe: it is drained once the test
#               says so;
#   open-write: the test opens a FIFO for writing: it is opened for reading
#               and drained once the test says so.
# The control pipe brings "g" just before the call and "d" once the test
# (or its handler) is done with the signal; the status pipe carries
# "ready", then "sent <time.monotonic() of the kill>" or "skipped" (the test
# said "d" before its call waited). Where the test says nothing for the time
# given, the call is let go on all the same: a call that a signal does not
# end comes back then, instead of hanging the test.
_SIGNALLER = r"""
import os, select, signal, sys, time
pid, kind, end, first, rest, drained, ctl, status, patience = sys.argv[1:]
pid, ctl, status, patience = int(pid), int(ctl), int(status), float(patience)
first, rest = open(first, "rb").read(), open(rest, "rb").read()

def say(line):
    os.write(status, (line + "\n").encode())

def heard(timeout):
    ready, _, _ = select.select([ctl], [], [], timeout)
    return os.read(ctl, 1).decode() if ready else ""

def write_all(fd, data):
    try:
        while data:
            data = data[os.write(fd, data):]
    except BrokenPipeError:  # the test read no further
        pass

# The test's main thread sleeps on a pipe or FIFO (where the kernel names
# the wait: not, say, on another thread of the card).
def waiting():
    task = f"/proc/{pid}/task/{pid}"
    with open(f"{task}/stat") as f:
        if f.read().rsplit(")", 1)[1].split()[0] != "S":
            return False
    try:
        with open(f"{task}/wchan") as f:
            wchan = f.read()
    except OSError:
        return True
    return wchan in ("", "0") or any(word in wchan for word in ("pipe", "fifo", "partner"))

if kind == "read":
    write_all(int(end), first)
say("ready")
said = heard(patience)
# The call follows "g" at once: it waits once the thread is seen waiting at
# three looks in a row.
deadline, seen = time.monotonic() + patience, 0
while said == "g" and seen < 3 and time.monotonic() < deadline:
    seen = seen + 1 if waiting() else 0
    said = heard(0.01) or said
if said != "g" or seen < 3:
    say("skipped")
else:
    sent = time.monotonic()
    os.kill(pid, signal.SIGINT)
    say(f"sent {sent!r}")
    heard(patience)
if kind == "read":
    write_all(int(end), rest)
    os.close(int(end))
elif kind == "open":
    fd = os.open(end, os.O_WRONLY)
    write_all(fd, first + rest)
    os.close(fd)
else:
    fd = int(end) if kind == "write" else os.open(end, os.O_RDONLY)
    got = bytearray()
    while chunk := os.read(fd, 1 << 16):
        got += chunk
    open(drained, "wb").write(got)
"""


class Signaller:
    """The test's side of the other process (`_SIGNALLER`): `path` is the
    test's end of the pipe or FIFO. go() just before the call; done() once
    the signal did what it does (safe in a signal handler); sent(), after
    the call, the time the signal was sent, or None where it was not; the
    drained bytes in `drained` once the with block ended."""

    def __init__(self, kind, tmp_path, first, rest):
        self.kind, self.drained, self._sent = kind, None, None
        (tmp_path / "first").write_bytes(first)
        (tmp_path / "rest").write_bytes(rest)
        self._drained_file = tmp_path / "drained"
        self._ctl_r, self._ctl_w = os.pipe()
        self._status_r, self._status_w = os.pipe()
        self._status = b""
        if kind in ("read", "write"):
            r, w = os.pipe()
            mine, theirs = (r, w) if kind == "read" else (w, r)
            self._mine, self._end = mine, theirs
            self.path = f"/dev/fd/{mine}"
        else:
            self._mine = None
            self.path = str(tmp_path / "fifo")
            os.mkfifo(self.path)
            self._end = self.path
        fds = [self._ctl_r, self._status_w] + ([self._end] if isinstance(self._end, int) else [])
        # It needs only the standard library, and none of the sanitizer
        # that the tests preload.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self._child = subprocess.Popen(
            [sys.executable, "-I", "-S", "-c", _SIGNALLER, str(os.getpid()), kind, str(self._end),
             str(tmp_path / "first"), str(tmp_path / "rest"), str(self._drained_file), str(self._ctl_r),
             str(self._status_w), str(PATIENCE_S)],
            pass_fds=fds, stderr=subprocess.PIPE, env=env)
        for fd in fds:
            os.close(fd)
        assert self._line() == "ready", self._failure("did not start")

    def _line(self):
        """The next line of the status pipe ('' where the child ended)."""
        while b"\n" not in self._status:
            ready, _, _ = select.select([self._status_r], [], [], RUN_S)
            chunk = os.read(self._status_r, 4096) if ready else b""
            if not chunk:
                return ""
            self._status += chunk
        line, self._status = self._status.split(b"\n", 1)
        return line.decode()

    def _failure(self, what):
        if self._child.poll() is None:
            return f"the signalling process {what}"
        return f"the signalling process {what}: {self._child.stderr.read().decode()[-2000:]}"

    def go(self):
        os.write(self._ctl_w, b"g")

    def done(self):
        with contextlib.suppress(BrokenPipeError):  # it ended already
            os.write(self._ctl_w, b"d")

    def sent(self):
        if self._sent is None:
            line = self._line()
            assert line.startswith(("sent ", "skipped")), self._failure(f"said {line!r}")
            self._sent = float(line.split()[1]) if line.startswith("sent ") else -1.0
        return None if self._sent < 0 else self._sent

    def close(self):
        """Lets the other process end: closes the test's end (where the test
        stopped reading or writing early, the other side's open is met by
        one that closes at once) and waits for it."""
        self.done()
        if self._mine is not None:
            os.close(self._mine)
            self._mine = None
        deadline = time.monotonic() + RUN_S
        while self._child.poll() is None and time.monotonic() < deadline:
            if self.kind.startswith("open"):
                with contextlib.suppress(OSError):  # no other end waits yet
                    os.close(os.open(self.path, (os.O_RDONLY if self.kind == "open" else os.O_WRONLY)
                                     | os.O_NONBLOCK))
            with contextlib.suppress(subprocess.TimeoutExpired):
                self._child.wait(0.01)
        if self._child.poll() is None:
            self._child.kill()
        self._child.wait()
        for fd in (self._ctl_w, self._status_r):
            os.close(fd)
        assert self._child.returncode == 0, self._failure(f"ended with status {self._child.returncode}")
        if self._drained_file.exists():
            self.drained = self._drained_file.read_bytes()


@contextlib.contextmanager
def signalled_wait(kind, tmp_path, first=b"", rest=b""):
    """A Signaller for a call that waits on a quiet pipe or FIFO of `kind`."""
    signaller = Signaller(kind, tmp_path, first, rest)
    try:
        yield signaller
    finally:
        signaller.close()
