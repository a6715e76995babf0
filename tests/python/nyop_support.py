"""Helpers of the nyop binding tests: device memory and datasets on the
simulated card, image descriptions, the op library's captured log, run
records and the customized-operator ELF fixture."""
import struct

from _nystream_pybind11 import nybase, nyop
from conftest import BUILD_DIR, control_library

# Written at build time: two operators, "op_add" and "op_mul".
ELF_FIXTURE = BUILD_DIR / "tests" / "python" / "nyop_customized_ops.elf"
ELF_OP_NAMES = ["op_add", "op_mul"]

OP_CHANNEL = 2
ERROR = 4

DT = nyop.dataType
PT = nyop.paramType
IMG = nyop.imageType


def libnyop():
    return control_library("nyop")


def device_memory(count=1, size=4096):
    """Device memory blocks on the current device (the card's reset frees them)."""
    assert nybase.setDevice(0) == 0
    return [nybase.malloc(size) for _ in range(count)]


def dataset(blocks, size=4096):
    """A buffer dataset over the device memory blocks."""
    info = nybase.deviceInfo()
    info.deviceType = nybase.deviceType.nybaseDE_NYDEV
    info.deviceIdx = 0
    ds = nybase.createDataset(nybase.datasetMode.nybaseDM_BUFFER)
    for block in blocks:
        assert nybase.addDatasetBuffer(ds, nybase.createDataBuffer(info, block, size)) == 0
    return ds


def desc(width, height, width_pitch, height_pitch, fmt=IMG.nyopIMG_YUV_NV12):
    d = nyop.imageDesc()
    d.width, d.height, d.widthPitch, d.heightPitch, d.format = width, height, width_pitch, height_pitch, fmt
    return d


def op_errors(sim):
    """Texts the op library logged at ERROR or above since the last clear."""
    return [r.text for r in sim.logRecords() if r.channel == OP_CHANNEL and r.level >= ERROR]


def config_records(snapshot):
    """The parameter records of the one op of a run, in upload order."""
    args = snapshot.arguments[0]
    count = struct.unpack_from("<I", args, 12)[0]
    addresses = struct.unpack_from(f"<{count}Q", args, 24)
    return [snapshot.blocks[a] for a in addresses]


def set_all(op, settings):
    """Sets (name, value) element attributes of type INT; each must succeed."""
    for name, value in settings:
        assert nyop.setNyopOPAttr(op, name, DT.nyopDT_INT, PT.nyopPARAM_ELEMENT, value) == 0, name


# A configured NV12 1920x1080 -> RGB planar 640x480 resize.
RESIZE_SETTINGS = [
    ("iimage_width", 1920), ("iimage_height", 1080), ("iimage_width_pitch", 1920), ("iimage_height_pitch", 1088),
    ("oimage_width", 640), ("oimage_height", 480), ("oimage_width_pitch", 640), ("oimage_height_pitch", 480),
    ("resize_type", int(nyop.resizeType.nyopRESIZE_BILINEAR_CV)), ("iimage_format", 0), ("oimage_format", 5000),
]
# Bytes of a buffer that serves its input (the NV12 pitches) and its output.
RESIZE_BYTES = 1920 * 1088 * 3 // 2
