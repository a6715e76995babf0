"""Binding conventions: handles, enumerations, by-content records, statuses
and value-call texts, and the shape record."""
import pytest

import _nystream_pybind11 as m

nb = m.nybase
DT = nb.dType.nybaseDT_FLOAT32
MODE = nb.datasetMode.nybaseDM_BUFFER


def nydev_info(idx=0):
    info = nb.deviceInfo()
    info.deviceType = nb.deviceType.nybaseDE_NYDEV
    info.deviceIdx = idx
    return info


def shape_of(ndims, dims):
    s = nb.shape()
    s.ndims = ndims
    s.shapes = dims
    return s


def test_handles_are_nameless_capsules_and_null_is_none():
    ds = nb.createDataset(MODE)
    assert type(ds).__name__ == "PyCapsule"
    assert nb.getDatasetUserCtx(ds) is None
    host = nb.mallocHost(8)
    assert nb.setDatasetUserCtx(ds, host) == 0
    assert nb.getHandleAddress(nb.getDatasetUserCtx(ds)) == nb.getHandleAddress(host)
    assert nb.getHandleAddress(None) == 0
    assert nb.destroyDataset(ds) == 0
    assert nb.freeHost(host) == 0


# Functions with an enumeration or by-content record argument: (name, args, index of that argument).
def _by_content_cases():
    return [
        ("createDataset", lambda: [MODE], 0),
        ("getDataTypeSize", lambda: [DT], 0),
        ("memcpy", lambda: [None, None, 4, nb.copyMemType.nybaseCT_COPY_TO_DEVICE], 3),
        ("createDataBufferFromContext", lambda: [nb.deviceType.nybaseDE_CPU, None, 4], 0),
        ("logMessage", lambda: [nb.logChannel.nybaseLC_APP, nb.logLevel.nybaseLL_INFO, "x"], 1),
        ("createDataBuffer", lambda: [nydev_info(), None, 4], 0),
        ("createTensor", lambda: [nydev_info(), shape_of(1, [4]), DT], 1),
        ("setTensorShape", lambda: [None, shape_of(1, [4])], 1),
    ]


@pytest.mark.parametrize("name,args,index", _by_content_cases(), ids=[c[0] for c in _by_content_cases()])
def test_enum_and_record_arguments(sim, name, args, index):
    fn = getattr(nb, name)
    bad = args()
    bad[index] = 1
    with pytest.raises(TypeError):
        fn(*bad)
    none = args()
    none[index] = None
    sim.clearJournal()
    with pytest.raises(RuntimeError) as err:
        fn(*none)
    assert str(err.value) == ""
    assert [n for n in sim.journalNames() if n.startswith("nybase")] == []


def test_enum_argument_takes_members_of_its_own_enumeration_only():
    # A member of another enumeration with the same number is refused, on
    # the first call and on later ones alike.
    for _ in range(3):
        with pytest.raises(TypeError):
            nb.getDataTypeSize(nb.logLevel.nybaseLL_INFO)
        with pytest.raises(TypeError):
            nb.createDataset(nb.dType.nybaseDT_UINT8)
        assert nb.getDataTypeSize(nb.dType.nybaseDT_FLOAT16) == 2


STATUS_CASES = [
    ("setDevice", (0,), "nybaseSetDevice"),
    ("resetDevice", (0,), "nybaseResetDevice"),
    ("initialize", (), "nybaseInitialize"),
    ("uninitialize", (), "nybaseUninitialize"),
    ("initLogger", (), "nybaseInitLogger"),
    ("destroyDataset", (None,), "nybaseDestroyDataset"),
    ("memset", (None, 0, 4), "nybaseMemset"),
]


@pytest.mark.parametrize("name,args,cname", STATUS_CASES, ids=[c[0] for c in STATUS_CASES])
def test_status_call_returns_injected_failure(sim, name, args, cname):
    sim.failCall(cname, 1, 4242)
    assert getattr(nb, name)(*args) == 4242


VALUE_CASES = [
    ("getDevice", lambda: (), "nybaseGetDevice", "get device error, ret: %d."),
    ("getVersion", lambda: (), "nybaseGetVersion", "get version error, ret: %d."),
    ("getErrDesc", lambda: (0,), "nybaseGetErrDesc", "get error description error, ret: %d."),
    ("createContext", lambda: (0,), "nybaseCreateContext", "create context error, ret: %d."),
    ("malloc", lambda: (16,), "nybaseMalloc", "malloc error, ret: %d."),
    ("mallocModelInOut", lambda: (16,), "nybaseMallocModelInOut", "malloc model input error, ret: %d."),
    ("mallocHost", lambda: (16,), "nybaseMallocHost", "malloc host error, ret: %d."),
    ("createDataset", lambda: (MODE,), "nybaseCreateDataset", "create dataset error, ret: %d."),
    ("getDataTypeSize", lambda: (DT,), "nybaseGetDataTypeSize", "get data type size error, ret: %d."),
    ("float16ToFloat32", lambda: (0x3c00,), "nybaseFloat16ToFloat32", "float16 to float32 error, ret: %d."),
    ("float32ToFloat16Array", lambda: ([1.0, 2.0],), "nybaseFloat32ToFloat16Array",
     "float32 to float16 array error, ret: %d."),
    ("getDeviceIdInfo", lambda: (0,), "nybaseGetDeviceIdInfo", "get device id info error, ret: %d."),
    ("getHandleFromNumpy", lambda: ([1, 2, 3],), "nybaseMallocHost", "malloc host error, ret: %d."),
]


@pytest.mark.parametrize("name,args,cname,text", VALUE_CASES, ids=[c[0] for c in VALUE_CASES])
@pytest.mark.parametrize("status,shown", [(5, "5"), (0xFFFFFFFF, "-1")])
def test_value_call_raises_its_text(sim, name, args, cname, text, status, shown):
    sim.failCall(cname, 1, status)
    with pytest.raises(RuntimeError) as err:
        getattr(nb, name)(*args())
    assert str(err.value) == text.replace("%d", shown)


def test_value_results_on_success():
    assert nb.getDevice() == 0
    assert isinstance(nb.getVersion(), str)
    assert nb.getErrDesc(0) != ""
    assert nb.getDeviceIdInfo(0) == [0, 0, nb.getDeviceIdInfo(0)[2]] and len(nb.getDeviceIdInfo(0)) == 3
    assert nb.getDataTypeSize(nb.dType.nybaseDT_FLOAT16) == 2
    assert nb.initialize() == 0 and nb.initialize(None) == 0 and nb.initialize(config="x") == 0
    assert nb.ER_NOT_IMPLEMENT == 999991 and nb.ER_SUCCESS == 0 and nb.nybaseER_SUCCESS == 0
    assert not hasattr(nb, "nybaseDT_UINT8")
    assert int(nb.dType.nybaseDT_ANY) == 99 and nb.dType.nybaseDT_ANY.name == "nybaseDT_ANY"
    # Members built from a number are accepted; members of other enumerations and ints are not equal.
    assert nb.getDataTypeSize(nb.dType(7)) == 4
    assert nb.dType.nybaseDT_UINT8 != nb.logLevel.nybaseLL_TRACE and nb.dType.nybaseDT_UINT8 != 0
    # A bound record passes as a handle: the address of its record.
    assert nb.getHandleAddress(nb.deviceInfo()) != 0


def test_initialize_passes_null_or_the_text(sim):
    nb.initialize()
    nb.initialize(None)
    nb.initialize("cfg")
    args = [c.args[0] for c in sim.journal() if c.function == "nybaseInitialize"]
    assert args[0] == 0 and args[1] == 0 and args[2] != 0


# ---- shape ----

def test_shape_record_lists():
    s = nb.shape()
    assert s.ndims == 0 and s.shapes == []
    s.shapes = [1, 2]
    a, b = s.shapes, s.shapes
    assert a == b and a is not b
    a.append(3)
    assert s.shapes == [1, 2]


@pytest.mark.parametrize("ndims,dims,journal_ndims,read_back", [
    (4, [1, 3, 224, 224], 4, [1, 3, 224, 224]),
    (2, [5, 6, 7], 2, [5, 6]),
    (6, [1, 2, 3, 4, 5, 6], 6, [1, 2, 3, 4, 5, 6]),
])
def test_shape_passes_ndims_as_set(sim, ndims, dims, journal_ndims, read_back):
    t = nb.createTensor(nydev_info(), shape_of(ndims, dims), DT)
    call = [c for c in sim.journal() if c.function == "nybaseCreateTensor"][-1]
    assert call.args[2] == journal_ndims
    out = nb.shape()
    assert nb.getTensorShape(t, out) == 0
    assert out.ndims == journal_ndims and out.shapes == read_back
    assert nb.setTensorShape(t, shape_of(ndims, dims)) == 0
    assert nb.destroyTensor(t) == 0


def test_seven_dimensions_are_refused_before_any_call(sim):
    t = nb.createTensor(nydev_info(), shape_of(1, [8]), DT)
    sim.clearJournal()
    for call in (lambda s: nb.createTensor(nydev_info(), s, DT),
                 lambda s: nb.createTensorWithDataHandle(nydev_info(), s, DT, None, False),
                 lambda s: nb.setTensorShape(t, s)):
        with pytest.raises(RuntimeError, match="^shape has more than 6 dimensions$"):
            call(shape_of(7, [1] * 7))
    assert sim.journalNames() == []
    nb.destroyTensor(t)


def test_get_tensor_shape_with_none_passes_null(sim):
    t = nb.createTensor(nydev_info(), shape_of(1, [8]), DT)
    status = nb.getTensorShape(t, None)
    assert status != 0
    assert [c.args[1] for c in sim.journal() if c.function == "nybaseGetTensorShape"] == [0]
    kept = shape_of(3, [9, 9, 9])
    assert nb.getTensorShape(None, kept) != 0
    assert kept.ndims == 3 and kept.shapes == [9, 9, 9]
    nb.destroyTensor(t)
