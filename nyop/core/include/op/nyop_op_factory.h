// nyop_op_factory.h - op factory: op-type key -> creator.
//
// Every op class registers itself under its key through a file-local static
// register_t object (NYOP_REGISTER_OP) defined once, in the op's own source
// file, so the map is complete once the library is loaded. The first
// registration of a key stands; later ones change nothing.
#pragma once

#include <map>

#include "op/nyop_op_interface.h"

namespace nyvex {
namespace nyop {

class NyopOpFactory {
public:
    using Creator = INyopOp* (*)();

    template <typename T>
    struct register_t {
        explicit register_t(int key) { NyopOpFactory::getInstance()->map_.emplace(key, &register_t<T>::create); }
        static INyopOp* create() { return new T(); }
    };

    // The process's factory, made on first use.
    static NyopOpFactory* getInstance();
    // A new op of the class registered under key, owned by the caller.
    // Throws std::invalid_argument("the op key is not exist!") for an
    // unregistered key (refuseKey); what the construction throws (memory
    // that cannot be had) passes on.
    INyopOp* produce(int key);
    // Whether a class is registered under key.
    bool registered(int key) const { return map_.find(key) != map_.end(); }
    // Throws the refusal of an unregistered key.
    [[noreturn]] static void refuseKey();

    NyopOpFactory(const NyopOpFactory&) = delete;
    NyopOpFactory& operator=(const NyopOpFactory&) = delete;

private:
    NyopOpFactory() = default;
    ~NyopOpFactory() { map_.clear(); }

    std::map<int, Creator> map_;
};

}  // namespace nyop
}  // namespace nyvex

// Defines the file-local registration object reg_msg_<Class>_ that puts Class
// into the factory under key. Use once per class, at namespace scope in the
// op's source file.
#define NYOP_REGISTER_OP(Class, key) \
    static ::nyvex::nyop::NyopOpFactory::register_t<Class> reg_msg_##Class##_(key)
