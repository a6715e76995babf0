// conventions.cpp - error texts, shape conversions and the path conversion.
#include "conventions.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace nystream {

namespace {

std::string formatInto(const char* format, va_list args) {
    char buffer[kErrorTextSize] = {};
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

}  // namespace

std::string formatErrorText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatInto(format, args);
    va_end(args);
    return text;
}

void raiseRuntime(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatInto(format, args);
    va_end(args);
    throw std::runtime_error(text);
}

void raiseStatus(const char* text, uint32_t status) {
    throw std::runtime_error(formatErrorText(text, static_cast<int>(status)));
}

void raiseEmptyRuntime() { throw std::runtime_error(""); }

void copyNybaseShapeFromPy(const nybaseShapePy& shape, nybaseShape* record) {
    if (shape.shapes.size() > NYBASE_MAX_DIMS) throw std::runtime_error("shape has more than 6 dimensions");
    *record = nybaseShape{};
    record->ndims = shape.ndims;
    for (size_t i = 0; i < shape.shapes.size(); ++i) record->shapes[i] = shape.shapes[i];
}

void copyNybaseShapeToPy(const nybaseShape& record, nybaseShapePy* shape) {
    shape->ndims = record.ndims;
    const size_t n = record.ndims < NYBASE_MAX_DIMS ? record.ndims : NYBASE_MAX_DIMS;
    shape->shapes.assign(record.shapes, record.shapes + n);
}

}  // namespace nystream

namespace pybind11 {
namespace detail {

bool type_caster<nystream::FilePath>::load(handle src, bool convert) {
    make_caster<std::string> text;
    if (src.is_none() || !text.load(src, convert)) return false;
    std::string path = cast_op<std::string&&>(std::move(text));
    if (path.find('\0') != std::string::npos) throw value_error("embedded null byte");
    value.text = std::move(path);
    return true;
}

}  // namespace detail
}  // namespace pybind11
