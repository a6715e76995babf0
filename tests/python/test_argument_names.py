"""Parameter names of the bindings: every signature names its parameters,
all of them positional-only, so help() and the TypeError of a wrong argument
say what each one is; `config` of nybase.initialize stays the one keyword."""
import re

import pytest

import _nystream_pybind11 as m

SUBMODULES = ("nybase", "nymedia", "nyrt", "nyop", "nymgmt")
PYBIND_FUNCTIONS = ("builtin_function_or_method", "instancemethod")
# pybind11's own enumeration machinery: the constructor from a number and the
# pickling hook take `value` and `state`, which it names itself.
ENUM_MACHINERY = {"__init__", "__setstate__"}
# The one parameter that is taken by keyword (with its default None).
KEYWORD = "nybase.initialize"
# pybind11's text for a call whose arguments match no signature.
REFUSED = "incompatible (function|constructor) arguments"


def signature_lines(fn):
    """Signature lines of a pybind11 function's docstring: the first line, or
    the numbered line of each overload (the "(*args, **kwargs)" header of an
    overloaded function names no parameter)."""
    lines = (fn.__doc__ or "").splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        return [re.sub(r"^\d+\. ", "", line) for line in lines if re.match(r"^\d+\. ", line)]
    return lines[:1]


def bound_signatures():
    """(qualified name, signature line) of every function of the submodules
    and every method and constructor of their classes, overloads one by one."""
    found = []
    for sub_name in SUBMODULES:
        sub = getattr(m, sub_name)
        for name, obj in vars(sub).items():
            if type(obj).__name__ in PYBIND_FUNCTIONS:
                found += [(f"{sub_name}.{name}", line) for line in signature_lines(obj)]
            elif isinstance(obj, type):
                is_enum = hasattr(obj, "__members__")
                for attr, member in vars(obj).items():
                    if type(member).__name__ not in PYBIND_FUNCTIONS:
                        continue
                    if is_enum and attr in ENUM_MACHINERY:
                        continue
                    found += [(f"{sub_name}.{name}.{attr}", line) for line in signature_lines(member)]
    return found


def parameters(line):
    """The parameter text of a signature line, without `self`."""
    inner = line[line.index("(") + 1:line.rindex(") -> ")]
    return re.sub(r"^self: [\w.]+(, )?", "", inner)


def test_every_signature_names_its_parameters_positional_only():
    signatures = bound_signatures()
    assert len(signatures) > 200  # the walk reaches the whole module
    unnamed = [f"{q}: {s}" for q, s in signatures if re.search(r"\barg\d+\b", s)]
    assert unnamed == []
    keywords = [f"{q}: {s}" for q, s in signatures
                if q != KEYWORD and parameters(s) and not parameters(s).endswith(", /") and parameters(s) != "/"]
    assert keywords == []


# (function, arguments of a wrong type, the signature the TypeError lists)
WRONG_TYPE_CASES = [
    (lambda: m.nybase.memcpy, ("x", None, 4, None),
     "(src: capsule, dst: capsule, size: int, type: _nystream_pybind11.nybase.copyMemType, /) -> int"),
    (lambda: m.nyrt.synchronizeStream, (None, "x"), "(stream: capsule, timeout: int, /) -> int"),
    (lambda: m.nyop.setNyopOPAttr, (None, "x", 1, 1, 1),
     "(op: capsule, attrName: str, attrDType: _nystream_pybind11.nyop.dataType, "
     "attrGType: _nystream_pybind11.nyop.paramType, value: float, /) -> int"),
    (lambda: m.nymedia.sendStreamToDecoder, ("x", None, 0),
     "(channel: int, stream: _nystream_pybind11.nymedia.stream, timeout: int, /) -> int"),
    (lambda: m.nymgmt.getTemperature, (0, None),
     "(die: int, temperature: _nystream_pybind11.nymgmt.temperature, /)"),
    (lambda: m.nyop.CustomizedOp, ("op", 5), "CustomizedOp(opName: str, elfFilePath: str, /)"),
]


@pytest.mark.parametrize("fn,args,shown", WRONG_TYPE_CASES, ids=[str(i) for i in range(len(WRONG_TYPE_CASES))])
def test_type_error_names_the_parameters(fn, args, shown):
    with pytest.raises(TypeError) as caught:
        fn()(*args)
    assert shown in str(caught.value)


# (function, positional arguments, the same call with its last argument by keyword)
KEYWORD_CASES = [
    (lambda: m.nybase.setDevice, (), {"devIdx": 0}),
    (lambda: m.nybase.getHandleAddress, (), {"handle": None}),
    (lambda: m.nyrt.synchronizeDevice, (0,), {"timeout": 0}),
    (lambda: m.nyop.executeOp, (None, None), {"output": None}),
    (lambda: m.nymedia.getDecoderStatus, (0,), {"status": None}),
    (lambda: m.nymgmt.getDieCount, (), {"card": 0}),
    (lambda: m.nyop.CustomizedOp, ("op",), {"elfFilePath": "ops.elf"}),
    (lambda: m.nymedia.YUVReader, ("in.yuv", m.nymedia.pixelFormat.NYMEDIA_PIX_FMT_NV12, 16, 16),
     {"stride": 16}),
]


@pytest.mark.parametrize("fn,args,kwargs", KEYWORD_CASES, ids=[str(i) for i in range(len(KEYWORD_CASES))])
def test_arguments_are_refused_by_keyword(fn, args, kwargs):
    with pytest.raises(TypeError, match=REFUSED):
        fn()(*args, **kwargs)


def test_reader_method_refuses_a_keyword():
    reader = m.nymedia.H264Reader("missing.h264")
    with pytest.raises(TypeError, match=REFUSED):
        reader.getStream(stream=m.nymedia.stream())


def test_initialize_takes_config_by_keyword(sim):
    assert m.nybase.initialize(config="x") == 0
    assert m.nybase.initialize(config=None) == 0
    assert m.nybase.initialize.__doc__.splitlines()[0] == "initialize(config: str = None) -> int"
