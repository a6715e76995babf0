"""nyrt submodule: constants, version, model functions and graph ops."""
import pytest

from _nystream_pybind11 import nybase, nyop, nyrt
from conftest import run_isolated
from nyrt_support import (MODEL_FILES, MODEL_INPUTS, MODEL_MAX_BATCH, MODEL_OUTPUTS, rt_errors, shape, static_model,
                          write_suite)


def test_submodule_contents_in_registration_order():
    names = [n for n in vars(nyrt) if not n.startswith("__")]
    assert names == [
        "nyrtER_SUCCESS", "nyrtER_WAIT_MORE_INPUT", "getVersion",
        "balance_mode", "callBackStatus", "createOpGraph", "destroyOpGraph", "destroyOpStream",
        "subscribeStreamReport", "createOpStream", "buildStream", "runStream", "runStreamAsync",
        "synchronizeStream", "synchronizeDevice", "getStreamCacheNumber", "requestOutputDataset",
        "createGraphInputOp", "connectOps", "createRunModelOp", "registerGetOutput", "registerGetOutputs",
        "createModel", "destroyModel", "createDynamicModel", "setDynamicModelInputShape", "setModelBatchSize",
        "getModelBatchSize", "getModelMaxBatchSize", "getDynamicModelMaxBatchSize", "getModelInputCount",
        "getModelOutputDataTypeByIndex", "getModelOutputCount", "getModelInputShapeByIndex",
        "getModelOutputSizeByIndex", "getModelOutputShapeByIndex", "getModelAddress"]
    assert (nyrt.nyrtER_SUCCESS, nyrt.nyrtER_WAIT_MORE_INPUT) == (0, 301041)
    assert nyrt.__doc__ == "nyvex Accelerate Language."
    assert nyrt.getVersion() == "NYRT API , Commit: python_support:258c5c1, Built: Fri 11 Nov 2022 13:30:59"


def test_create_failures_raise(tmp_path):
    lib, graph, params = MODEL_FILES
    suite = write_suite(tmp_path)
    missing = str(tmp_path / "missing")
    rows = [
        (lambda: nyrt.createModel(lib, missing, params, ""), "create model error, ret: 301006."),
        # A non-empty hardware-configuration path is passed on as it is.
        (lambda: nyrt.createModel(lib, graph, params, missing), "create model error, ret: 301006."),
        (lambda: nyrt.createDynamicModel(missing, ""), "create dynamic model error, ret: 301006."),
        (lambda: nyrt.createDynamicModel(suite, missing), "create dynamic model error, ret: 301006."),
    ]
    assert nybase.setDevice(0) == 0
    for call, text in rows:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == text
    with pytest.raises(TypeError):
        nyrt.createModel(lib, graph, params, None)


def test_empty_hardware_configuration_path_is_no_configuration(tmp_path):
    # An empty path read as a file would be missing (301006).
    assert nybase.setDevice(0) == 0
    for model in (nyrt.createModel(*MODEL_FILES, ""), nyrt.createDynamicModel(write_suite(tmp_path), "")):
        assert type(model).__name__ == "PyCapsule"
        assert nyrt.destroyModel(model) == 0


def test_static_model_queries_match_its_graph():
    model = static_model(batch=4)
    assert nyrt.getModelBatchSize(model) == 4
    assert nyrt.getModelMaxBatchSize(model) == MODEL_MAX_BATCH
    assert nyrt.getModelInputCount(model) == len(MODEL_INPUTS)
    assert nyrt.getModelOutputCount(model) == len(MODEL_OUTPUTS)
    s = shape([7, 7, 7, 7, 7, 7, 7])
    assert nyrt.getModelInputShapeByIndex(model, 0, s) == 0
    assert (s.ndims, s.shapes) == (4, MODEL_INPUTS[0])
    for index, (dims, dtype, size) in enumerate(MODEL_OUTPUTS):
        assert nyrt.getModelOutputShapeByIndex(model, index, s) == 0
        assert (s.ndims, s.shapes) == (len(dims), dims)
        assert nyrt.getModelOutputSizeByIndex(model, index) == size
        got = nyrt.getModelOutputDataTypeByIndex(model, index)
        assert type(got) is nybase.dType and got == dtype
    assert nyrt.getModelAddress(model) > 0
    # The batch size the runtime writes back (clamped to the maximum) is dropped.
    assert nyrt.setModelBatchSize(model, 100) == 0
    assert nyrt.getModelBatchSize(model) == MODEL_MAX_BATCH
    # A refused shape query leaves the object as it was.
    assert nyrt.getModelOutputShapeByIndex(model, 9, s) == 301005
    assert (s.ndims, s.shapes) == (3, MODEL_OUTPUTS[1][0])
    assert nyrt.destroyModel(model) == 0


def test_value_calls_raise_their_texts():
    model = static_model()  # not loaded: its queries are refused
    rows = [
        (lambda: nyrt.getModelBatchSize(None), "get model batch size error, ret: 301002."),
        (lambda: nyrt.getModelMaxBatchSize(None), "get model max batch size error, ret: 301002."),
        (lambda: nyrt.getDynamicModelMaxBatchSize(None, []), "get dynamic model max batch size error, ret: 301002."),
        (lambda: nyrt.getModelInputCount(None), "get model input count error, ret: 301002."),
        (lambda: nyrt.getModelOutputCount(None), "get model output count error, ret: 301002."),
        (lambda: nyrt.getModelOutputDataTypeByIndex(model, 5),
         "get model output data type by index error, ret: 301005."),
        (lambda: nyrt.getModelOutputSizeByIndex(model, -1), "get model output size by index error, ret: 301005."),
        (lambda: nyrt.getModelAddress(None), "get model address error, ret: 301002."),
        (lambda: nyrt.createRunModelOp(None), "create graph run model op error, ret: 301002."),
        (lambda: nyrt.createGraphInputOp(None, 1), "create graph input op error, ret: 301002."),
    ]
    for call, text in rows:
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == text
    assert nyrt.destroyModel(None) == 301002
    assert nyrt.destroyModel(model) == 0


def test_dynamic_model_shape_lists(tmp_path, sim):
    assert nybase.setDevice(0) == 0
    model = nyrt.createDynamicModel(write_suite(tmp_path), "")
    sim.captureLogs(True)
    sim.clearLogs()
    # An empty list reaches the runtime as count 0 (and a null array).
    assert nyrt.setDynamicModelInputShape(model, []) == 301002
    assert rt_errors(sim) == ["Invalid parameter: NULL != model && NULL != model->ptr_ && 0 != count && NULL != shapes"]
    data = [shape(MODEL_INPUTS[0])]
    assert nyrt.getDynamicModelMaxBatchSize(model, tuple(data)) == nyrt.getDynamicModelMaxBatchSize(model, data) > 0
    assert nyrt.setDynamicModelInputShape(model, data) == 0
    assert nyrt.setModelBatchSize(model, 2) == 0
    s = nybase.shape()
    assert nyrt.getModelInputShapeByIndex(model, 0, s) == 0
    assert s.shapes[1:] == MODEL_INPUTS[0][1:]

    # A shape of more than six values is refused before the runtime is called;
    # so is a list of something else.
    with pytest.raises(RuntimeError, match="^shape has more than 6 dimensions$"):
        nyrt.setDynamicModelInputShape(model, [shape([1] * 7, ndims=6)])
    for bad in ("abc", [1, 2], None):
        with pytest.raises(TypeError):
            nyrt.setDynamicModelInputShape(model, bad)
    assert nyrt.destroyModel(model) == 0


def test_none_shape_object_gives_a_status():
    out = run_isolated(f"""
        from _nystream_pybind11 import nybase, nyop, nyrt
        assert nybase.setDevice(0) == 0
        model = nyrt.createModel(*{MODEL_FILES!r}, "")
        assert nyrt.setModelBatchSize(model, 1) == 0
        print(nyrt.getModelInputShapeByIndex(model, 0, None), nyrt.getModelOutputShapeByIndex(model, 0, None))
        print(nyrt.destroyModel(model))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["301002", "301002", "0"]


def test_graph_ops():
    graph = nyrt.createOpGraph()
    model = static_model(batch=1)
    made = []
    try:
        first = nyrt.createGraphInputOp(graph, 1)
        made.append(first)
        with pytest.raises(RuntimeError, match=r"^create graph input op error, ret: 301010\.$"):
            nyrt.createGraphInputOp(graph, 1)
        fused = nyop.createOp(nyop.opType.nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR)
        run_model = nyrt.createRunModelOp(model)
        made += [fused, run_model]
        assert nyop.getNyopOPAttrUint32(run_model, "op_type", nyop.dataType.nyopDT_UINT_32) == 2
        assert nyrt.connectOps(first, first) == 301015
        assert nyrt.connectOps(run_model, fused) == 301013
        assert nyrt.connectOps(first, fused) == 0
        assert nyrt.connectOps(first, fused) == 301016
        assert nyrt.connectOps(None, fused) == 301002
    finally:
        assert nyrt.destroyOpGraph(graph) == 0
        assert nyrt.destroyOpGraph(graph) == 0
        for op in made:
            nyop.destroyOp(op)
        nyrt.destroyModel(model)
