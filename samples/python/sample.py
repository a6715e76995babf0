"""Sample of the Python module on the simulated card: a numpy array to device
memory and back, half floats, MD5 digests, device memory saved to a file,
image operators (a resize op created, configured and executed, a one-shot
crop, and the operators of a customized-operator ELF file), then the cards and
dies of the simulated management host. Whatever the way out (a failure,
Ctrl-C, SIGTERM, SIGHUP, the reader of its output gone), what was made is
released first: sample_module.py.

    PYTHONPATH=build/lib /usr/bin/python3 samples/python/sample.py
"""
import posix
import sys

# python3 -I and -P leave the sample's folder off the module path: its real folder, where the links to it lead (the
# kernel's name of the file, opened), goes last on it, after the interpreter's own modules as -P wants. (posix and
# sys come loaded: nothing here runs an import's code before sample_module.py sets what Ctrl-C does.)
_file = posix.open(__file__, posix.O_PATH | posix.O_CLOEXEC)
sys.path.append(posix.readlink(f"/proc/self/fd/{_file}").rpartition("/")[0])
posix.close(_file)

import sample_module  # noqa: E402,F401 (first, before anything else: see sample_module.py)

import contextlib
import hashlib
import os

import numpy as np

from sample_datasets import buffer_dataset
from sample_module import arguments, check, nys, run_main, say, temporary_folder

nybase, nyop = nys.nybase, nys.nyop
CT = nybase.copyMemType
# Written by the build of the tests (tests/python): two operators, "op_add"
# and "op_mul". An installed sample has no build folder.
BUILD_DIR = os.environ.get("NYS_BUILD_DIR", sample_module.BUILD_DIR)
ELF_FIXTURE = os.path.join(BUILD_DIR, "tests", "python", "nyop_customized_ops.elf")


def image_desc(width, height, fmt):
    d = nyop.imageDesc()
    d.width, d.height, d.widthPitch, d.heightPitch, d.format = width, height, width, height, fmt
    return d


def run_ops():
    """Image operators on device memory; True when every call succeeded."""
    DT, PT, IMG = nyop.dataType, nyop.paramType, nyop.imageType
    nv12 = 1920 * 1080 * 3 // 2
    with contextlib.ExitStack() as undo:  # each thing made is followed by the step that releases it
        source = nybase.malloc(nv12)
        undo.callback(nybase.free, source)
        target = nybase.malloc(640 * 480 * 3)
        undo.callback(nybase.free, target)

        # A resize op: created by key, configured through its attributes, executed.
        op = nyop.createOp(nyop.opType.nyopOP_RESIZE)
        undo.callback(nyop.destroyOp, op)
        settings = [("iimage_width", 1920), ("iimage_height", 1080), ("iimage_width_pitch", 1920),
                    ("iimage_height_pitch", 1080), ("oimage_width", 640), ("oimage_height", 480),
                    ("oimage_width_pitch", 640), ("oimage_height_pitch", 480),
                    ("resize_type", int(nyop.resizeType.nyopRESIZE_BILINEAR_CV)),
                    ("iimage_format", int(IMG.nyopIMG_YUV_NV12)), ("oimage_format", int(IMG.nyopIMG_RGB_PLANAR))]
        configured = all(nyop.setNyopOPAttr(op, name, DT.nyopDT_INT, PT.nyopPARAM_ELEMENT, v) == 0
                         for name, v in settings)
        ds_in, _ = buffer_dataset(source, nv12)
        undo.callback(nybase.destroyDatasetAll, ds_in)  # the dataset and its buffer, not the memory
        ds_out, _ = buffer_dataset(target, 640 * 480 * 3)
        undo.callback(nybase.destroyDatasetAll, ds_out)
        executed = nyop.executeOp(op, ds_in, ds_out)
        say(f"resize op {nyop.getNyopOPAttrUint32(op, 'uid', DT.nyopDT_UINT_32)}: configured {configured}, "
            f"executed with status {executed}")

        # A one-shot crop: the 640x480 centre of the NV12 image.
        rect = nyop.cropRect()
        rect.start_x, rect.start_y, rect.width, rect.height = 640, 300, 640, 480
        cropped = nyop.crop(rect, image_desc(1920, 1080, IMG.nyopIMG_YUV_NV12), source,
                            image_desc(640, 480, IMG.nyopIMG_YUV_NV12), target)
        say(f"one-shot crop: status {cropped}")

    # The operators of a customized-operator ELF file.
    names_ok = True
    if os.path.exists(ELF_FIXTURE):
        customized = nyop.CustomizedOp("op_add", ELF_FIXTURE)
        loaded = customized.loadCustomizedOp()
        names = [customized.getCustomizedOpName(i) for i in range(customized.getCustomizedOpCount())]
        names_ok = loaded == 0 and "op_add" in names and customized.destroyCustomizedOpInfo() == 0
        say(f"customized operators of {os.path.basename(ELF_FIXTURE)}: {', '.join(names)}")
    elif os.path.isdir(BUILD_DIR):
        say(f"customized operators: no ELF file at {ELF_FIXTURE} (the kit's test build writes one), skipped")
    else:
        say("customized operators: skipped, no build folder of the kit; to load the ELF file its tests write, "
            "set NYS_BUILD_DIR to a build folder with the tests")
    return configured and executed == 0 and cropped == 0 and names_ok


def show_management(undo):
    """Cards and dies of the host: UUIDs, temperatures and utilisation."""
    nymgmt = nys.nymgmt
    status = nymgmt.init()
    if status != nymgmt.opStatus.NYMGMT_SUCCESS:
        say(f"management: init returned {status.name}")
        return False
    undo.callback(nymgmt.shutDown)
    say(f"management: {nymgmt.getVersion()}, driver {nymgmt.getDriverSWVersion()}")
    cards = nymgmt.getCardInfo([])
    for card in cards:
        handle = nymgmt.getCardHandleByUUID(card.uuid)
        say(f"card {card.cardId:#06x} {card.cardTypeName} uuid {card.uuid} bus {card.pciInfo.busId}")
        for index in range(nymgmt.getDieCount(handle)):
            die = nymgmt.getDieHandleByIndex(handle, index)
            temperature = nymgmt.temperature()
            nymgmt.getTemperature(die, temperature)
            use = nymgmt.getUtilizationRate(die)
            memory = nymgmt.getMemUtilizationRate(die)
            say(f"  die {index}: temperature {temperature.temperature[:4]}..., "
                f"use ai {use.ai}% vdsp {use.vdsp}% vemcu {use.vemcu}% vdmcu {use.vdmcu}%, "
                f"memory {memory.used >> 20}/{memory.total >> 20} MiB ({memory.utilizationRate}%)")
    return len(cards) > 0


def main(undo):
    arguments("  (no arguments)", 0)
    say(f"_nystream_pybind11 {nys.__version__}, built {nys.__time_compiled__}")
    check(nybase.initialize(), "initialize")
    undo.callback(nybase.uninitialize)
    check(nybase.setDevice(0), "setDevice")
    say(f"base runtime: {nybase.getVersion()}, device {nybase.getDevice()}")

    # A numpy array to device memory and back.
    image = np.arange(64 * 48 * 3, dtype=np.uint32).astype(np.uint8)
    host = nybase.getHandleFromNumpy(image)
    undo.callback(nybase.freeHost, host)
    device = nybase.malloc(image.size)
    undo.callback(nybase.free, device)
    check(nybase.memcpy(host, device, image.size, CT.nybaseCT_COPY_TO_DEVICE), "memcpy to the device")
    back = nybase.mallocHost(image.size)
    undo.callback(nybase.freeHost, back)
    check(nybase.memcpy(device, back, image.size, CT.nybaseCT_COPY_FROM_DEVICE), "memcpy from the device")
    equal = np.array_equal(nybase.getNumpyFromHandle(back, image.size), image)
    say(f"round trip of {image.size} bytes through device memory: {'equal' if equal else 'DIFFERENT'}")

    # Half floats.
    values = np.array([0.5, 1.0, -2.25, 65504.0, 1e-7], dtype=np.float32)
    halves = nybase.float32ToFloat16Array(values)
    say(f"float16 bits: {[hex(h) for h in halves]} -> {list(nybase.float16ToFloat32Array(halves))}")

    # MD5 of host memory and of a file; device memory saved to a file.
    digest = nyop.genBufferMd5sum(back, image.size)
    path = os.path.join(temporary_folder(undo), "image.raw")
    nyop.saveHandelToImage(image.size, device, path)
    file_digest = nyop.genFileMd5sum(path)
    expected = hashlib.md5(image.tobytes()).hexdigest()
    say(f"md5 buffer {digest}, saved file {file_digest}, hashlib {expected}")

    ops_ok = run_ops()
    ok = equal and digest == file_digest == expected and ops_ok
    ok = show_management(undo) and ok
    say(f"sample {'passed' if ok else 'FAILED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(run_main(main))
