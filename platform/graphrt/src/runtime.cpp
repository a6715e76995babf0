// runtime.cpp - packed values and functions, the global registry and
// library modules of the simulated graph runtime.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "control_internal.h"
#include "tvm/runtime/module.h"
#include "tvm/runtime/packed_func.h"
#include "tvm/runtime/registry.h"

namespace tvm {
namespace runtime {

// ---- packed values ----

const char* TypeCode2Str(int type_code) {
    switch (type_code) {
        case kDLInt: return "int";
        case kDLUInt: return "uint";
        case kDLFloat: return "float";
        case kHandle: return "handle";
        case kNull: return "NULL";
        case kObjectHandle: return "ObjectCell";
        case kStr: return "str";
        default: return "unknown";
    }
}

void TVMRetValue::reset(int type_code) {
    type_code_ = type_code;
    v_int64_ = 0;
    v_float64_ = 0.0;
    v_handle_ = nullptr;
    v_str_.clear();
    v_obj_ = ObjectRef();
}

// The message names both types. For example, a string value read as an integer gives "expected int
// but get str".
void TVMRetValue::CheckTypeCode(int expected) const {
    if (type_code_ != expected) {
        throw dmlc::Error(std::string("expected ") + TypeCode2Str(expected) + " but get " + TypeCode2Str(type_code_));
    }
}

// Only kDLInt is accepted here; a float value throws rather than being truncated.
TVMRetValue::operator int64_t() const {
    CheckTypeCode(kDLInt);
    return v_int64_;
}

TVMRetValue::operator int() const {
    CheckTypeCode(kDLInt);
    return static_cast<int>(v_int64_);
}

TVMRetValue::operator double() const {
    // Integers widen, as the graph runtime's own conversion does.
    if (type_code_ == kDLInt) return static_cast<double>(v_int64_);
    // Anything other than an integer or a float throws.
    CheckTypeCode(kDLFloat);
    return v_float64_;
}

TVMRetValue::operator void*() const {
    // A kNull value reads as a null pointer instead of failing the handle check.
    if (type_code_ == kNull) return nullptr;
    CheckTypeCode(kHandle);
    return v_handle_;
}

TVMRetValue::operator std::string() const {
    CheckTypeCode(kStr);
    return v_str_;
}

const TVMArgValue& TVMArgs::operator[](int i) const {
    // The index is bounds-checked against the count given at construction. For example, with 2
    // arguments, asking for argument 2 throws "not enough arguments: 2 given, argument 2 wanted".
    if (i < 0 || i >= num_args_) {
        throw dmlc::Error("not enough arguments: " + std::to_string(num_args_) + " given, argument " +
                          std::to_string(i) + " wanted");
    }
    return values_[i];
}

void PackedFunc::CallPacked(TVMArgs args, TVMRetValue* rv) const {
    // An empty PackedFunc throws instead of calling a missing body.
    if (body_ == nullptr) throw dmlc::Error("call of a null PackedFunc");
    body_(args, rv);
}

// ---- global registry ----

namespace {

// The map owns each live entry under its name. The one mutex guards both the map and the removed
// list.
struct RegistryTable {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Registry>> entries;
    // Removed entries stay allocated: a pointer from Get() must not dangle.
    std::vector<std::unique_ptr<Registry>> removed;
};

// Built on first use (registrations run from static initialisers) and never
// destroyed (functions may be looked up while the process exits).
RegistryTable& table() {
    static RegistryTable* t = new RegistryTable();
    return *t;
}

}  // namespace

Registry& Registry::set_body(PackedFunc f) {
    // The body is replaced under the table lock, the same lock that Register, Remove, Get and
    // ListNames take.
    std::lock_guard<std::mutex> lock(table().mutex);
    func_ = std::move(f);
    return *this;
}

// A duplicate name throws unless override is set. With override, the old entry moves to the
// removed list, so pointers from Get stay valid. The new entry has an empty body until set_body is
// called. The returned reference stays valid because entries are never destroyed.
Registry& Registry::Register(const std::string& name, bool override) {
    RegistryTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(name);
    if (it != t.entries.end()) {
        if (!override) throw dmlc::Error("Global PackedFunc " + name + " is already registered");
        t.removed.push_back(std::move(it->second));
        t.entries.erase(it);
    }
    // operator[] creates the empty slot that the new entry is placed in.
    std::unique_ptr<Registry>& slot = t.entries[name];
    slot.reset(new Registry(name));
    return *slot;
}

bool Registry::Remove(const std::string& name) {
    RegistryTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(name);
    // An unknown name gives false. A removed entry stays callable through pointers taken before
    // the removal.
    if (it == t.entries.end()) return false;
    t.removed.push_back(std::move(it->second));
    t.entries.erase(it);
    return true;
}

const PackedFunc* Registry::Get(const std::string& name) {
    RegistryTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(name);
    // The pointer refers to the entry's own func_, so a later set_body on that entry is visible
    // through it.
    return it == t.entries.end() ? nullptr : &it->second->func_;
}

std::vector<std::string> Registry::ListNames() {
    RegistryTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<std::string> names;
    // Names come out in sorted order because the table is a std::map.
    for (const auto& kv : t.entries) names.push_back(kv.first);
    return names;
}

// ---- modules ----

void ModuleNode::Import(const Module& other) { imports_.push_back(other); }

PackedFunc Module::GetFunction(const std::string& name, bool query_imports) {
    // A module's own functions are searched first, then each import in import order, depth first;
    // the first non-null function wins. With nothing found, a null PackedFunc is returned.
    if (!defined()) throw dmlc::Error("GetFunction on an undefined module");
    PackedFunc f = (*this)->GetFunction(name, data_);
    if (f == nullptr && query_imports) {
        for (Module imported : (*this)->imports()) {
            f = imported.GetFunction(name, true);
            if (f != nullptr) break;
        }
    }
    return f;
}

void Module::Import(const Module& other) { (*this)->Import(other); }

namespace {

// A compiled model library: only its path is kept; nothing in it is loaded
// or run.
class LibraryModuleNode : public ModuleNode {
public:
    explicit LibraryModuleNode(std::string path) : path_(std::move(path)) {}
    const char* type_key() const override { return "library"; }
    // This lookup always returns an empty PackedFunc, so names asked of a library module are
    // answered only by its imports.
    PackedFunc GetFunction(const std::string&, const ObjectPtr&) override { return PackedFunc(); }

private:
    std::string path_;
};

}  // namespace

Module Module::LoadFromFile(const std::string& file_name, const std::string& format) {
    TVMRetValue args[2];
    args[0] = file_name;
    args[1] = format;
    // The call is recorded before the file is checked, so failed loads are recorded too. The
    // format is only recorded, never checked.
    graphrt::detail::record("LoadFromFile", TVMArgs(args, 2), 0);
    struct stat st {};
    // stat fails for a missing path, S_ISREG rejects directories and other special files, and the
    // ifstream test checks that the file opens for reading.
    if (::stat(file_name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !std::ifstream(file_name).good()) {
        throw dmlc::Error("cannot load library file " + file_name + ": not a readable regular file");
    }
    return Module(std::make_shared<LibraryModuleNode>(file_name));
}

}  // namespace runtime
}  // namespace tvm
