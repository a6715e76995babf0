"""The processes a case started, ended with it where pytest ends the case at
its bound (conftest.py's pytest_timeout_set_timer): the interpreters of
run_isolated, the samples under test, and every process those started in
turn, whatever process group or session they are in.

A keeper, this file run as a program beside pytest (its child, started at
the first case with a bound), does it; it needs nothing of pytest's process,
so it also acts where the case holds the interpreter lock as it hangs and no
thread of pytest runs. pytest tells it of each case (Keeper below); the
keeper then:

- stops (SIGSTOP) every process below pytest, itself spared, once the case
  is ended at its bound: at once when pytest's timer thread asks (which
  then writes the stacks: stopped, the processes cannot let the case move
  on from where it hangs), else on its own halfway from the bound to the
  fault handler's end of pytest, where the case holds the lock;
- ends them (SIGKILL), with whatever they started meanwhile, once pytest is
  gone, and writes a line naming the case and each process it ended;
- lets them go on (SIGCONT, those it stopped) where the case ends after all
  (it let the lock go between the keeper's stop and the fault handler's end
  of pytest, before pytest's timer thread ran).

SIGKILL and not SIGTERM: the case failed already and pytest ends with it;
what a process would do on SIGTERM (a sample's clean-up of its temporary
files, which lie in the case's tmp_path) is nothing pytest needs, a process
may ignore SIGTERM or handle it slowly (a sample run under nohup or as a
background job, one that waits), a stopped process (a sample frozen by
frozen_when, and every process once the keeper stopped it) does not act on
it until continued, and on the fault handler's path any grace would be time
pytest's end waits for. Stopping them first keeps the tree whole while the
keeper goes through it: a process ended before its children would leave
them to init, where they are nobody's below pytest any more.

The keeper imports only the standard library (it runs as `python3 -I -S`)."""
import os
import select
import signal
import subprocess
import sys
import time

# How long the keeper waits for a process it stopped to be stopped (one in
# an uninterruptible wait stops when it leaves it), and pytest's timer
# thread for the keeper's answer: only a process that never leaves such a
# wait, or a keeper that is gone, reaches it.
STOP_S = 10.0


class Keeper:
    """pytest's side: the keeper started as pytest's child, and what pytest
    tells it of its cases."""

    def __init__(self, stderr):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)  # a sanitizer's runtime, for the kit's libraries, which the keeper does not load
        self.process = subprocess.Popen([sys.executable, "-I", "-S", __file__], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=stderr, bufsize=0, env=env)

    def case(self, nodeid, deadline):
        """A case starts; where it has not ended by the monotonic time
        `deadline`, the keeper stops its processes itself."""
        self._tell(f"case {deadline!r} {nodeid}".replace("\n", "\\n"))

    def done(self):
        """The case ended in time."""
        self._tell("done")

    def stop(self):
        """pytest's timer thread ends the case at its bound: the keeper stops
        the case's processes, and returns once it has (or after STOP_S)."""
        try:
            self._tell("ended")
            if select.select([self.process.stdout], [], [], STOP_S)[0]:
                self.process.stdout.readline()
        except OSError:
            pass  # no keeper: pytest ends the case all the same

    def close(self):
        """pytest ends: so does the keeper (its stdin may stay open in a
        child forked by a case)."""
        self._tell("bye")
        self.process.stdin.close()
        self.process.wait()
        self.process.stdout.close()

    def _tell(self, line):
        self.process.stdin.write(line.encode() + b"\n")


def processes():
    """{pid: (parent's pid, state letter, start time)} of every process now."""
    table = {}
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            try:
                with open(f"/proc/{entry.name}/stat", "rb") as f:
                    fields = f.read().rsplit(b")", 1)[1].split()
            except (OSError, IndexError):
                continue  # ended meanwhile
            table[int(entry.name)] = (int(fields[1]), fields[0].decode(), int(fields[19]))
    return table


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def stop_below(tops, found, spare):
    """Stops every process below the pids `tops` and those in `found`, but
    `spare`, and adds each to `found` ({pid: (start time, name, whether it
    was running: the keeper stopped it)}); again until no new one appears
    once every one stopped (one may have been forking as it was stopped)."""
    while True:
        table = processes()
        children = {}
        for pid, (parent, _, _) in table.items():
            children.setdefault(parent, []).append(pid)
        below, new = list(tops) + list(found), []
        while below:
            for pid in children.get(below.pop(), []):
                if pid not in found and pid != spare and table[pid][1] not in "ZX":
                    try:
                        os.kill(pid, signal.SIGSTOP)
                    except OSError:
                        continue  # ended meanwhile
                    found[pid] = (table[pid][2], name_of(pid), table[pid][1] not in "Tt")
                    new.append(pid)
                    below.append(pid)
        if not new:
            return found
        deadline = time.monotonic() + STOP_S
        while time.monotonic() < deadline and any(
                processes().get(pid, (0, "Z"))[1] not in "TtZX" for pid in new):
            time.sleep(0.001)


def signal_each(found, signum, which=lambda kept: True):
    """Sends `signum` to each process of `found` still there (its pid and
    start time: not another process that took a freed pid)."""
    table = processes()
    for pid, kept in found.items():
        if which(kept) and pid in table and table[pid][2] == kept[0]:
            try:
                os.kill(pid, signum)
            except OSError:
                pass  # ended meanwhile


def keep():
    """The keeper's loop (see the module's text); reads pytest's lines on
    stdin, answers "stopped" on stdout."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C ends pytest, whose end ends the keeper
    pytest_pid, me = os.getppid(), os.getpid()
    try:
        gone = [os.pidfd_open(pytest_pid)]  # readable once pytest ended
    except (AttributeError, OSError):
        gone = []  # then the end of stdin tells it (unless a child forked by a case holds it)
    case, deadline, found, pending = "", None, {}, b""
    while True:
        wait = None if deadline is None else min(max(0.0, deadline - time.monotonic()), 86400.0)
        ready = select.select([0] + gone, [], [], wait)[0]
        data = os.read(0, 1 << 16) if 0 in ready else b""
        if (gone and gone[0] in ready) or (0 in ready and not data):
            break
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            what, _, rest = line.decode().partition(" ")
            if what == "case":
                at, _, case = rest.partition(" ")
                deadline, found = float(at), {}
            elif what == "done":
                signal_each(found, signal.SIGCONT, which=lambda kept: kept[2])
                deadline, found = None, {}
            elif what == "bye":
                return
            elif what == "ended":
                stop_below([pytest_pid], found, me)
                deadline = None
                try:
                    os.write(1, b"stopped\n")
                except BrokenPipeError:
                    pass  # pytest is gone
        if not ready and deadline is not None and time.monotonic() >= deadline:
            stop_below([pytest_pid], found, me)
            deadline = None
    if found:
        # pytest is gone: what the stopped processes started meanwhile (a
        # process group orphaned with stopped members gets SIGHUP and
        # SIGCONT), then all of them.
        stop_below(list(found), found, me)
        signal_each(found, signal.SIGKILL)
        os.write(2, f"{case}: ended the processes it left running: ".encode()
                 + ", ".join(f"{pid} ({kept[1]})" for pid, kept in found.items()).encode() + b"\n")


if __name__ == "__main__":
    keep()
