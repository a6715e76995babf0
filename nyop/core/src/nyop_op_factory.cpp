// nyop_op_factory.cpp - the process's op factory.
#include "op/nyop_op_factory.h"

#include <stdexcept>

namespace nyvex {
namespace nyop {

NyopOpFactory* NyopOpFactory::getInstance() {
    // Made by the first registration, whichever source file runs it first.
    static NyopOpFactory instance;
    return &instance;
}

INyopOp* NyopOpFactory::produce(int key) {
    auto it = map_.find(key);
    if (it == map_.end()) refuseKey();
    return it->second();
}

void NyopOpFactory::refuseKey() { throw std::invalid_argument("the op key is not exist!"); }

}  // namespace nyop
}  // namespace nyvex
