// dmlc/logging.h - the error type of the graph runtime.
//
// Every failure the graph runtime raises (a failed return-value or argument
// conversion, an unloadable library, a refused registration) is a dmlc::Error.
#pragma once

#include <stdexcept>
#include <string>

namespace dmlc {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace dmlc
