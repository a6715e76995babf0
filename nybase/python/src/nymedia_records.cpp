// nymedia_records.cpp - frame conversions, the buffer slot of frames and
// streams and the pointer-field helpers of the media binding.
#include "nymedia_records.h"

#include <Python.h>

#include <exception>

namespace nystream {
namespace {

// Message for the RuntimeError raised by both buffer getters when a record has no host bytes to
// copy; guardedBuffer turns the std::runtime_error that carries it into that RuntimeError.
const char kHostOnly[] = "Only support frame on the host, please transfer to the host.";

// Exports a private copy of `size` bytes at `data` through a new array.
int exportCopy(const void* data, uint64_t size, Py_buffer* view, int flags) {
    // The consumer gets a view of this new array, never of the record's own memory;
    // PyObject_GetBuffer stores a new reference to the array in view->obj, so the copy outlives
    // the local handle until the view is released.
    py::array_t<uint8_t> copy = copyToArray<uint8_t>(data, size);
    return PyObject_GetBuffer(copy.ptr(), view, flags);
}

// Runs a getbufferproc body so that no C++ exception reaches the C caller. Any throw leaves a
// Python error set and returns -1. The order of the catches matters: builtin_exception and
// bad_alloc must come before std::exception, or they would become a plain RuntimeError.
template <class F>
int guardedBuffer(Py_buffer* view, F&& body) {
    // The buffer protocol expects obj to be NULL when the call fails; a successful
    // PyObject_GetBuffer overwrites it.
    view->obj = nullptr;
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const py::builtin_exception& e) {
        // Keeps pybind11's own exception types (TypeError, ImportError and so on) instead of
        // folding them into RuntimeError.
        e.set_error();  // its own type (the ImportError of a call that needs numpy)
    } catch (const std::exception& e) {
        // Any other std::exception becomes RuntimeError with its what() text, including the
        // kHostOnly runtime_error.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

// Copies dataSize bytes starting at the first plane pointer; only dataList[0] and dataSize are
// read.
int frameGetBuffer(PyObject* self, Py_buffer* view, int flags) {
    return guardedBuffer(view, [&] {
        const auto& f = py::handle(self).cast<const nymediaFramePy&>();
        // A frame that frameToFramePy never filled, such as a fresh frame() with empty lists, is
        // refused here. So are device frames and frames whose first plane is null.
        if (f.memoryType != NYMEDIA_MEM_HOST || f.dataList.empty() || f.dataList[0] == nullptr) {
            throw std::runtime_error(kHostOnly);
        }
        return exportCopy(f.dataList[0], f.dataSize, view, flags);
    });
}

int streamGetBuffer(PyObject* self, Py_buffer* view, int flags) {
    return guardedBuffer(view, [&] {
        const auto& s = py::handle(self).cast<const nymediaStreamPy&>();
        // A null pointer is accepted only with size 0 (a fresh stream()); that case goes on to
        // exportCopy with zero bytes.
        if (s.data == nullptr && s.size > 0) throw std::runtime_error(kHostOnly);
        return exportCopy(s.data, s.size, view, flags);
    });
}

// Replaces the class's getbuffer slot. The class must already be a pybind11 heap type created with
// py::buffer_protocol(), because the cast to PyHeapTypeObject relies on it.
void installBuffer(py::handle cls, getbufferproc get) {
    auto* heap = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
    heap->as_buffer.bf_getbuffer = get;
    heap->as_buffer.bf_releasebuffer = nullptr;  // the exported array releases itself
    // The type reads its buffer functions through tp_as_buffer, so that pointer must point at the
    // heap type's own struct.
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_buffer = &heap->as_buffer;
}

}  // namespace

// Each list is replaced by exactly NYMEDIA_MAX_VIDEO_PLANE entries. `keep` is left untouched, so
// the caller must set it.
void frameToFramePy(const nymediaFrame& src, nymediaFramePy* dst) {
    dst->dataList.assign(src.data, src.data + NYMEDIA_MAX_VIDEO_PLANE);
    dst->busList.assign(src.busAddress, src.busAddress + NYMEDIA_MAX_VIDEO_PLANE);
    dst->strideList.assign(src.stride, src.stride + NYMEDIA_MAX_VIDEO_PLANE);
    // The slice assignment copies the plane arrays of the base record as well, so the record and
    // the lists agree afterwards.
    static_cast<nymediaFrame&>(*dst) = src;
}

void reserveFrameLists(nymediaFramePy* frame) {
    frame->dataList.reserve(NYMEDIA_MAX_VIDEO_PLANE);
    frame->busList.reserve(NYMEDIA_MAX_VIDEO_PLANE);
    frame->strideList.reserve(NYMEDIA_MAX_VIDEO_PLANE);
}

// Starts from a copy of the base record, then takes the planes from the lists. Missing entries
// become null or 0, and entries past NYMEDIA_MAX_VIDEO_PLANE are ignored. For example, a dataList
// of one pointer yields data[0] set and every later plane null.
nymediaFrame framePyToFrame(const nymediaFramePy& src) {
    nymediaFrame dst = src;
    for (size_t i = 0; i < NYMEDIA_MAX_VIDEO_PLANE; ++i) {
        dst.data[i] = i < src.dataList.size() ? src.dataList[i] : nullptr;
        dst.busAddress[i] = i < src.busList.size() ? src.busList[i] : 0;
        dst.stride[i] = i < src.strideList.size() ? src.strideList[i] : 0;
    }
    return dst;
}

void enableFrameBuffer(py::handle frameClass) { installBuffer(frameClass, frameGetBuffer); }
void enableStreamBuffer(py::handle streamClass) { installBuffer(streamClass, streamGetBuffer); }

// Dereferences p, so a non-null p must point to at least one readable byte; the result is a value
// from 0 to 255.
py::object firstByte(const void* p) {
    if (p == nullptr) return py::none();
    return py::int_(*static_cast<const uint8_t*>(p));
}

void* pointerFrom(const py::object& value) {
    if (value.is_none()) return nullptr;
    // Only an exact capsule passes; any other object raises TypeError.
    if (!PyCapsule_CheckExact(value.ptr())) throw py::type_error("a capsule or None is expected");
    // The capsule's own name is passed, so the name check passes and the stored pointer comes
    // back.
    void* p = PyCapsule_GetPointer(value.ptr(), PyCapsule_GetName(value.ptr()));
    if (p == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return p;
}

}  // namespace nystream
