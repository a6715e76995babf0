"""nyrt streams end to end (input op -> fused op -> run-model op on the
simulated card), report callbacks on the card's thread, and the argument
rules of the stream functions."""
import os
import subprocess
import sys
import threading
import weakref
from pathlib import Path

import pytest

from _nystream_pybind11 import nybase, nyrt
from conftest import python_env
from nyrt_support import (OUT_BYTES, Pipeline, Recorder, address, dataset_bytes, device_synchronized, op_uid,
                          rt_errors, synchronized)
from wait_support import PATIENCE_MS, PATIENCE_S, RUN_S, eventually, timely, woken

# A test's waits end at PATIENCE_S each, and only when it fails: pytest's
# bound of a case stops a test only well after that. A synchronisation ends
# within WAKE_S of the last report (synchronized).

WAIT = nyrt.nyrtER_WAIT_MORE_INPUT


@pytest.fixture
def pipelines():
    made = []

    def make(*args, **kwargs):
        made.append(Pipeline(*args, **kwargs))
        return made[-1]

    yield make
    for p in made:
        p.close()


def test_async_reports_reach_every_subscriber(pipelines, sim):
    p = pipelines(4)
    assert nyrt.getStreamCacheNumber(p.stream) == 4
    fused_bytes = {}

    def keep_fused_output(uid, input, output):
        if uid != op_uid(p.run_model):
            fused_bytes[address(input)] = dataset_bytes(sim, output)

    first, second = Recorder(p, keep_fused_output), Recorder(p)
    user_a, user_b = object(), ["b"]
    assert nyrt.subscribeStreamReport(p.stream, first, user_a) == 0
    assert nyrt.subscribeStreamReport(p.stream, second, user_b) == 0

    pairs = p.inputs(8)
    assert [nyrt.runStreamAsync(p.stream, i, o) for i, o in pairs] == [WAIT, WAIT, WAIT, 0] * 2
    assert synchronized(p.stream) == 0
    assert device_synchronized(0) == 0

    inputs = sorted(address(i) for i, _ in pairs)
    fused, leaf = op_uid(p.fused), op_uid(p.run_model)
    for rec, user in ((first, user_a), (second, user_b)):
        assert all(c[4] is user for c in rec.calls)
        for uid, end in ((fused, False), (leaf, True)):
            mine = [c for c in rec.calls if c[0] == uid]
            # One report per input and registered op; only the end op's are ends.
            assert sorted(c[1] for c in mine) == inputs
            assert all(c[2] == 0 and c[3] is end for c in mine)
    # The model's outputs of each input reached the caller's output dataset.
    for i, o in pairs:
        model_input = fused_bytes[address(i)]
        expected = [sim.modelOutput(model_input, k, size) for k, size in enumerate(OUT_BYTES)]
        assert dataset_bytes(sim, o) == expected


def test_run_stream_completes_a_batch_synchronously(pipelines, sim):
    p = pipelines(2, report_fused=False)
    pairs = p.inputs(2)
    before = [dataset_bytes(sim, o) for _, o in pairs]
    # The run that completes the batch waits for the card.
    assert [timely("runStream", nyrt.runStream, p.stream, i, o, PATIENCE_MS) for i, o in pairs] == [WAIT, 0]
    after = [dataset_bytes(sim, o) for _, o in pairs]
    for old, new in zip(before, after):
        assert [len(b) for b in new] == OUT_BYTES
        assert new != old
    assert synchronized(p.stream) == 0


@pytest.mark.parametrize("name", ["synchronizeStream", "synchronizeDevice", "waitIdle"])
def test_wait_for_the_last_report_wakes(pipelines, sim, name):
    """A synchronisation of the stream or of its device, or the card's idle
    wait, waiting in a thread (the interpreter lock released) for a batch
    whose report the card holds, ends within WAKE_S of the report's release.
    The release comes once the call waits (the card's count of waiting event
    and idle waits); one that missed its wake-up would succeed at its
    time-out all the same."""
    p = pipelines(2, report_fused=False)
    pairs = p.inputs(2)
    sim.holdReports(0, True)
    assert [nyrt.runStreamAsync(p.stream, i, o) for i, o in pairs] == [WAIT, 0]
    call, waiters, answer = {
        "synchronizeStream": (lambda: nyrt.synchronizeStream(p.stream, PATIENCE_MS), sim.eventWaiters, 0),
        "synchronizeDevice": (lambda: nyrt.synchronizeDevice(0, PATIENCE_MS), sim.eventWaiters, 0),
        "waitIdle": (lambda: sim.waitIdle(0, PATIENCE_MS), lambda: sim.idleWaiters(0), True)}[name]
    result = []
    thread = threading.Thread(target=lambda: result.append(call()), daemon=True)
    thread.start()
    waiting = eventually(lambda: waiters() == 1)
    sim.holdReports(0, False)
    assert waiting, f"{name} did not wait"
    woken(f"{name} waiting for the last report", thread)
    assert result == [answer]


def test_tight_async_loop_while_reports_arrive(pipelines):
    p = pipelines(1, report_fused=False)
    rec = Recorder(p)
    assert nyrt.subscribeStreamReport(p.stream, rec, None) == 0
    (i, o), = p.inputs(1)
    assert all(nyrt.runStreamAsync(p.stream, i, o) == 0 for _ in range(200))
    assert synchronized(p.stream) == 0
    assert len(rec.calls) == 200


def test_reports_of_one_card_thread_share_its_thread_state(pipelines):
    # Thread-local data lives in the thread state: kept from one report of a
    # card thread to the next, it shows the state is made once per thread.
    p = pipelines(1, report_fused=False)
    local = threading.local()
    counts = []

    def count(uid, input, output):
        local.n = getattr(local, "n", 0) + 1
        counts.append((threading.get_ident(), local.n))

    rec = Recorder(p, count)
    assert nyrt.subscribeStreamReport(p.stream, rec, None) == 0
    (i, o), = p.inputs(1)
    for _ in range(5):
        assert nyrt.runStreamAsync(p.stream, i, o) == 0
        assert synchronized(p.stream) == 0
    assert len(counts) == 5
    main = threading.get_ident()
    per_thread = {}
    for ident, n in counts:
        assert ident != main
        per_thread[ident] = per_thread.get(ident, 0) + 1
        assert n == per_thread[ident]


def destroy_in_a_thread(p):
    """Starts destroying the pipeline's stream in a thread (a destroy waits
    without a time-out for a delivery in progress); the thread and the list
    that gets the destroy's status."""
    status = []
    p.destroyed = True
    thread = threading.Thread(target=lambda: status.append(nyrt.destroyOpStream(p.stream)), daemon=True)
    thread.start()
    return thread, status


def test_destroy_while_a_callback_sleeps(pipelines):
    """A destroy while a report's callable sleeps waits for the delivery in
    progress, and wakes when it ends: within WAKE_S of it."""
    p = pipelines(1, report_fused=False)
    inside, done = threading.Event(), []

    def slow(uid, input, output):
        inside.set()
        threading.Event().wait(0.3)
        done.append(uid)

    assert nyrt.subscribeStreamReport(p.stream, Recorder(p, slow), None) == 0
    (i, o), = p.inputs(1)
    assert nyrt.runStreamAsync(p.stream, i, o) == 0
    assert inside.wait(PATIENCE_S)
    destroying, status = destroy_in_a_thread(p)
    woken("destroyOpStream waiting for the report in progress", destroying)
    assert status == [0]
    # The destroy waited for the delivery in progress.
    assert done == [op_uid(p.run_model)]


def test_destroy_ends_a_device_synchronisations_wait(pipelines, sim):
    """A device synchronisation waiting in a thread for a stream whose report
    the card holds: the stream's destroy ends that wait at once (the stream
    closes, the synchronisation lets it go) and returns within WAKE_S; the
    synchronisation then waits for the destroyed stream's batch, which the
    card still owes, and ends within WAKE_S of its report."""
    p = pipelines(2, report_fused=False)
    pairs = p.inputs(2)
    sim.holdReports(0, True)
    assert [nyrt.runStreamAsync(p.stream, i, o) for i, o in pairs] == [WAIT, 0]
    result = []
    thread = threading.Thread(target=lambda: result.append(nyrt.synchronizeDevice(0, PATIENCE_MS)), daemon=True)
    thread.start()
    waiting = eventually(lambda: sim.eventWaiters() == 1)  # for the stream's report
    p.destroyed = True
    status = timely("destroyOpStream of a stream a device synchronisation waits for", nyrt.destroyOpStream, p.stream)
    left = eventually(lambda: sim.eventWaiters() == 0)  # the stream's wait ended: the batch owed is next
    owed = thread.is_alive()
    sim.holdReports(0, False)
    assert waiting and status == 0 and left and owed
    woken("synchronizeDevice waiting for the destroyed stream's batch", thread)
    assert result == [0]


RUN_CANCELLED = 101015  # the base runtime's nybaseER_RUN_CANCELLED


def test_reset_ends_the_batches_on_the_card(pipelines, sim):
    """nybase.resetDevice with a stream's batches on the card (eight inputs
    in batches of two, the card slowed to 20 ms an op, its first report
    held): the card cancels them, and each input reaches the subscriber
    once, as the end op's report with the reset's error; the stream's and
    the device's synchronisations answer 0 within WAKE_S, nothing the reset
    released is freed again, and a fresh pipeline runs as before."""
    p = pipelines(2)
    rec = Recorder(p)
    assert nyrt.subscribeStreamReport(p.stream, rec, None) == 0
    pairs = p.inputs(8)
    sim.setOpLatency(0, 20)
    sim.holdReports(0, True)
    assert [nyrt.runStreamAsync(p.stream, i, o) for i, o in pairs] == [WAIT, 0] * 4
    sim.clearLogs()
    assert nybase.resetDevice(0) == 0
    p.memory_released()
    sim.holdReports(0, False)
    assert synchronized(p.stream) == 0
    failed = [(uid, inp, end) for uid, inp, code, end, _ in rec.calls if code == RUN_CANCELLED]
    assert sorted(inp for _, inp, _ in failed) == sorted(address(i) for i, _ in pairs)
    assert {(uid, end) for uid, _, end in failed} == {(op_uid(p.run_model), 1)}
    assert all(code in (0, RUN_CANCELLED) for _, _, code, _, _ in rec.calls)
    p.destroy_stream()
    assert device_synchronized(0) == 0
    assert {t for t in rt_errors(sim) if not t.startswith("Recycle stream's memory because of error: ")} == set()

    sim.setOpLatency(0, 0)
    fresh = pipelines(2, report_fused=False)
    done = Recorder(fresh)
    assert nyrt.subscribeStreamReport(fresh.stream, done, None) == 0
    again = fresh.inputs(2)
    assert [nyrt.runStreamAsync(fresh.stream, i, o) for i, o in again] == [WAIT, 0]
    assert device_synchronized(0) == 0
    assert sorted(inp for _, inp, code, _, _ in done.calls if code == 0) == sorted(address(i) for i, _ in again)
    for pipeline in (p, fresh):
        pipeline.close()
    assert sim.liveBlocks(0)["total"] == 0
    assert sim.badFrees() == 0


def test_callback_runs_during_synchronize(pipelines, sim):
    p = pipelines(2)
    sim.setOpLatency(0, 200)
    waiting, seen = threading.Event(), []

    def note(uid, input, output):
        seen.append((waiting.is_set(), threading.get_ident()))

    assert nyrt.subscribeStreamReport(p.stream, Recorder(p, note), None) == 0
    pairs = p.inputs(2)
    sim.holdReports(0, True)  # none before the flag, however late this thread sets it
    assert [nyrt.runStreamAsync(p.stream, i, o) for i, o in pairs] == [WAIT, 0]
    waiting.set()
    sim.holdReports(0, False)
    assert synchronized(p.stream) == 0
    assert len(seen) == 4
    assert all(during and thread != threading.get_ident() for during, thread in seen)


def test_raising_callback_is_unraisable_and_others_still_report(pipelines, monkeypatch):
    p = pipelines(2)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append((u.exc_type, str(u.exc_value), u.object)))

    def broken(op, input, output, status, user):
        raise ValueError("broken callback")

    rec = Recorder(p)
    assert nyrt.subscribeStreamReport(p.stream, broken, None) == 0
    assert nyrt.subscribeStreamReport(p.stream, rec, None) == 0
    pairs = p.inputs(4)
    assert [nyrt.runStreamAsync(p.stream, i, o) for i, o in pairs] == [WAIT, 0, WAIT, 0]
    assert synchronized(p.stream) == 0
    assert len(rec.calls) == 8
    assert unraisable == [(ValueError, "broken callback", broken)] * 8


def test_callback_running_its_own_stream_is_refused(pipelines):
    p = pipelines(1, report_fused=False)
    (i, o), = p.inputs(1)
    answers = []

    def rerun(uid, input, output):
        answers.append(nyrt.runStreamAsync(p.stream, i, o))

    assert nyrt.subscribeStreamReport(p.stream, Recorder(p, rerun), None) == 0
    assert nyrt.runStreamAsync(p.stream, i, o) == 0
    assert synchronized(p.stream) == 0
    assert answers == [301034]


class Referenced:
    """A callable or user-data object whose release a weak reference sees."""

    def __call__(self, *args):
        pass


def test_subscriptions_go_with_their_stream(pipelines):
    p = pipelines(1, report_fused=False)
    subscribed = []
    for _ in range(50):  # a camera that reconnects
        stream = nyrt.createOpStream(p.graph, nyrt.balance_mode.nyrtBM_ONCE)
        callback, user = Referenced(), Referenced()
        assert nyrt.subscribeStreamReport(stream, callback, user) == 0
        refs = (weakref.ref(callback), weakref.ref(user))
        del callback, user
        assert all(r() is not None for r in refs)  # held while the stream lives
        assert nyrt.destroyOpStream(stream) == 0
        subscribed.append(refs)
    assert [r() for refs in subscribed for r in refs] == [None] * 100
    # A refused subscription (the destroyed stream's empty handle) keeps nothing.
    callback, user = Referenced(), Referenced()
    refs = (weakref.ref(callback), weakref.ref(user))
    assert nyrt.subscribeStreamReport(stream, callback, user) == 301002
    del callback, user
    assert [r() for r in refs] == [None, None]


def test_subscription_goes_after_the_report_inside_it(pipelines):
    """A stream destroyed while its report runs the callable: the destroy
    wakes within WAKE_S of the callable's return, the subscription has gone
    by then, and reports of the next stream still arrive."""
    p = pipelines(1, report_fused=False)
    inside, leave = threading.Event(), threading.Event()

    def wait(uid, input, output):
        inside.set()
        leave.wait(PATIENCE_S)

    rec = Recorder(p, wait)
    ref = weakref.ref(rec)
    assert nyrt.subscribeStreamReport(p.stream, rec, None) == 0
    del rec
    (i, o), = p.inputs(1)
    assert nyrt.runStreamAsync(p.stream, i, o) == 0
    assert inside.wait(PATIENCE_S)
    destroying, status = destroy_in_a_thread(p)
    threading.Event().wait(0.2)  # the destroy under way (it waits for the delivery in progress)
    leave.set()
    woken("destroyOpStream waiting for the report in progress", destroying)
    assert status == [0]
    assert ref() is None
    p.stream = nyrt.createOpStream(p.graph, nyrt.balance_mode.nyrtBM_ONCE)
    p.destroyed = False
    assert nyrt.buildStream(p.stream) == 0
    again = Recorder(p)
    assert nyrt.subscribeStreamReport(p.stream, again, None) == 0
    (i, o), = p.inputs(1)
    assert nyrt.runStreamAsync(p.stream, i, o) == 0
    assert synchronized(p.stream) == 0
    assert len(again.calls) == 1


EXIT_WITH_REPORTS_IN_FLIGHT = """
import _nysim
from nyrt_support import Pipeline, Recorder
p = Pipeline(2)
_nysim.setOpLatency(0, 5)
rec = Recorder(p)
from _nystream_pybind11 import nyrt
assert nyrt.subscribeStreamReport(p.stream, rec, None) == 0
for i, o in p.inputs(8):
    assert nyrt.runStreamAsync(p.stream, i, o) in (0, nyrt.nyrtER_WAIT_MORE_INPUT)
print("submitted")
"""


def test_exit_with_reports_in_flight():
    env = python_env()
    env["PYTHONPATH"] += os.pathsep + str(Path(__file__).parent)
    for _ in range(5):
        runs = [subprocess.Popen([sys.executable, "-c", EXIT_WITH_REPORTS_IN_FLIGHT], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env) for _ in range(4)]
        for run in runs:
            out, err = run.communicate(timeout=RUN_S)
            assert run.returncode == 0, err
            assert out == "submitted\n"


def test_argument_rules(pipelines, sim):
    p = pipelines(2, build=False)
    other = pipelines(2, build=False)
    for bad in (None, 42):
        with pytest.raises(TypeError):
            nyrt.subscribeStreamReport(p.stream, bad, None)
    with pytest.raises(TypeError):
        nyrt.createOpStream(p.graph, 1)
    with pytest.raises(RuntimeError, match="^$"):
        nyrt.createOpStream(p.graph, None)
    with pytest.raises(RuntimeError, match=r"^request output dataset error, ret: 301024\.$"):
        nyrt.requestOutputDataset(p.stream)
    assert nyrt.registerGetOutputs(p.stream, []) == 301002
    assert nyrt.registerGetOutputs(p.stream, [p.fused, other.fused]) == 301022
    assert nyrt.registerGetOutputs(p.stream, [p.fused, p.run_model]) == 0
    assert nyrt.buildStream(p.stream) == 0
    assert nyrt.registerGetOutput(p.stream, p.fused) == 301023
    status = nyrt.callBackStatus()
    assert (status.errorCode, status.isStreamEnd) == (0, False)
    status.errorCode, status.isStreamEnd = -5, True
    assert (status.errorCode, status.isStreamEnd) == (-5, True)


def test_handles_of_the_wrong_kind_are_refused(pipelines, sim):
    p = pipelines(2)
    (i, o), = p.inputs(1)
    sim.captureLogs(True)
    for wrong in (p.graph, p.model, p.fused):
        sim.clearLogs()
        assert nyrt.runStreamAsync(wrong, i, o) == 301002
        assert nyrt.synchronizeStream(wrong, 100) == 301002
        assert nyrt.destroyOpStream(wrong) == 301035
        assert any("is not a stream handle of the runtime" in text for text in rt_errors(sim))
    assert nyrt.runStreamAsync(p.stream, i, o) == WAIT
