// nys_readme_tables: writes the guide's tables of status codes and of the
// operators' attributes, from the code itself so that they cannot drift:
// - the status codes and their meanings from the enumerations (and their
//   comments) of nyop_def.h and nyrt_def.h, and from the status macros (their
//   names and comments) of nymedia.h;
// - per op type, the attributes from the op's own property stores: name,
//   value type, shape, whether it must be set or its default, and the values
//   its setter takes (found by offering the setter values and reading back
//   which it refuses), with what the op keeps of a value it takes when that
//   is not the value itself (found by setting values through nyopSetOpAttr,
//   in the C type it reads, and reading them back).
//
//   nys_readme_tables <source folder>                 prints the tables
//   nys_readme_tables <source folder> --check FILE    exit 1 unless FILE holds them
//   nys_readme_tables <source folder> --update FILE   writes them into FILE
//
// In FILE the tables stand between the lines "<!-- tables: begin -->" and
// "<!-- tables: end -->". The samples' helpers (samples/nys_samples.h,
// samples/python/sample_module.py) hold the table of status codes as rows of
// their language, between the lines "status codes: begin" and "status
// codes: end" (comments), which --check and --update find and write there.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "nybase.h"
#include "nyop_api.h"
#include "nyop_api_impl.h"
#include "op/nyop_op.h"

using nyvex::nyop::NyopOp;
using nyvex::nyop::OpProperty;

namespace {

// ---- read access to an op's property stores ----
// The stores are protected members of NyopOp: a pointer to member taken in a
// derived class reaches them in any op.
struct StoreAccess : NyopOp {
    template <typename T>
    static OpProperty<T> NyopOp::*store();
};
template <> OpProperty<uint8_t> NyopOp::*StoreAccess::store<uint8_t>() { return &StoreAccess::uint8Properties_; }
template <> OpProperty<int32_t> NyopOp::*StoreAccess::store<int32_t>() { return &StoreAccess::intProperties_; }
template <> OpProperty<uint16_t> NyopOp::*StoreAccess::store<uint16_t>() { return &StoreAccess::uint16Properties_; }
template <> OpProperty<uint32_t> NyopOp::*StoreAccess::store<uint32_t>() { return &StoreAccess::uint32Properties_; }
template <> OpProperty<float> NyopOp::*StoreAccess::store<float>() { return &StoreAccess::floatProperties_; }
template <> OpProperty<uint64_t> NyopOp::*StoreAccess::store<uint64_t>() { return &StoreAccess::uint64Properties_; }
template <> OpProperty<double> NyopOp::*StoreAccess::store<double>() { return &StoreAccess::doubleProperties_; }

template <typename T> const char* typeName();
template <> const char* typeName<uint8_t>() { return "UINT_8"; }
template <> const char* typeName<int32_t>() { return "INT"; }
template <> const char* typeName<uint16_t>() { return "UINT_16"; }
template <> const char* typeName<uint32_t>() { return "UINT_32"; }
template <> const char* typeName<float>() { return "FLOAT"; }
template <> const char* typeName<uint64_t>() { return "UINT_64"; }
template <> const char* typeName<double>() { return "DOUBLE"; }

struct Attribute {
    std::string type;    // nyopDT_ name without the prefix
    bool array = false;  // indexed (nyopPARAM_ARRAY)
    std::string use;     // "required", "default 0", "read only"
    std::string values;  // the values the setter takes
};
using Attributes = std::map<std::string, Attribute>;

// The attributes through which the stream runtime borrows an op's device
// blocks (the upload of an op's records for a stream, named by the stream's
// id, and the loans' return): listed as the runtime's, never probed; the
// getter of a loan's token is not listed at all.
const std::set<std::string> kRuntimeOnly = {"update_config_list", "recycle_stream_block", "release_stream_loans"};
const std::set<std::string> kUnlisted = {"stream_block_token"};

std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Runs of accepted values among the offered ones, e.g. "0-3, 5".
std::string runs(const std::vector<std::pair<int64_t, bool>>& tried) {
    std::string text;
    for (size_t i = 0; i < tried.size(); ++i) {
        if (!tried[i].second) continue;
        size_t j = i;
        while (j + 1 < tried.size() && tried[j + 1].second && tried[j + 1].first == tried[j].first + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(tried[i].first);
        if (j > i) text += (j == i + 1 ? ", " : "–") + std::to_string(tried[j].first);
        i = j;
    }
    return text.empty() ? "none" : text;
}

// The integer values a setter takes, from offering it values. `take` sets
// one value and answers whether it was taken.
std::string integerRule(const std::function<bool(int64_t)>& take, int64_t min, int64_t max) {
    std::vector<std::pair<int64_t, bool>> tried;
    std::set<int64_t> offered;
    auto offer = [&](int64_t v) {
        if (v < min || v > max || !offered.insert(v).second) return;
        tried.emplace_back(v, take(v));
    };
    offer(min);
    for (int64_t v = -300; v <= 1100; ++v) offer(v);
    for (int64_t base : {4096, 5000, 8192, 65535, 65536, 1 << 20}) {
        for (int64_t v = base - 8; v <= base + 8; ++v) offer(v);
    }
    offer(max);
    std::sort(tried.begin(), tried.end());
    size_t taken = 0;
    for (const auto& t : tried) taken += t.second;
    if (taken == tried.size()) return min == INT_MIN ? "any" : "any (" + std::to_string(min) + "–" + std::to_string(max) + ")";
    // A lower bound, everything above it taken (and a few exceptions).
    if (tried.back().second) {
        int64_t lo = max;
        for (auto it = tried.rbegin(); it != tried.rend() && it->second; ++it) lo = it->first;
        std::vector<std::pair<int64_t, bool>> below;
        std::vector<int64_t> refusedAbove;
        for (const auto& t : tried) {
            if (t.first < lo) below.push_back(t);
        }
        // lo is the start of the top run; look for a longer run with holes.
        int64_t from = lo;
        size_t holes = 0;
        for (auto it = tried.rbegin(); it != tried.rend(); ++it) {
            if (!it->second) {
                if (++holes > 8) break;
                refusedAbove.push_back(it->first);
            } else {
                from = it->first;
                if (it->first <= 0) break;
            }
        }
        std::vector<int64_t> exceptions;
        for (int64_t v : refusedAbove) {
            if (v > from) exceptions.push_back(v);
        }
        bool clean = true;
        for (const auto& t : tried) {
            if (t.first < from && t.second) clean = false;
        }
        if (clean && exceptions.size() <= 8) {
            std::string text = from == min ? "any" : "≥ " + std::to_string(from);
            if (!exceptions.empty()) {
                std::sort(exceptions.begin(), exceptions.end());
                text += " except ";
                for (size_t i = 0; i < exceptions.size(); ++i) text += (i ? ", " : "") + std::to_string(exceptions[i]);
            }
            return text;
        }
        return runs(tried) + " (and larger)";
    }
    // An interval with an upper bound: find the bound by bisection.
    bool interval = true;
    int64_t lo = 0, hi = 0;
    bool seen = false, ended = false;
    for (const auto& t : tried) {
        if (t.second && !seen) { seen = true; lo = t.first; }
        if (t.second && ended) interval = false;
        if (!t.second && seen) ended = true;
        if (t.second) hi = t.first;
    }
    if (interval && seen && hi - lo >= 16) {
        int64_t a = hi, b = max;  // take(a), !take(b)
        while (b - a > 1) {
            int64_t m = a + (b - a) / 2;
            (take(m) ? a : b) = m;
        }
        // Only where values between the offered ones are taken as well.
        bool whole = true;
        for (int k = 1; k < 64 && whole; ++k) whole = take(lo + (a - lo) / 64 * k);
        if (whole) return std::to_string(lo) + "–" + std::to_string(a);
    }
    return runs(tried);
}

std::string floatRule(const std::function<bool(double)>& take) {
    std::vector<double> probes = {-1e9, -1.0, -0.5, 0.0, 0.5, 1.0, 255.0, 1e9};
    std::string taken, refused;
    for (double v : probes) {
        std::string& list = take(v) ? taken : refused;
        list += (list.empty() ? "" : ", ") + number(v);
    }
    if (refused.empty()) return "any";
    return "of " + [&] {
        std::string all;
        for (double v : probes) all += (all.empty() ? "" : ", ") + number(v);
        return all;
    }() + ": takes " + (taken.empty() ? "none" : taken);
}

template <typename T>
std::string valueText(T v) {
    if (std::is_floating_point<T>::value) return number(static_cast<double>(v));
    return std::to_string(static_cast<long long>(v));
}

template <typename T>
std::string rule(const std::function<int(T)>& set) {
    if (std::is_floating_point<T>::value) {
        return floatRule([&](double v) { return set(static_cast<T>(v)) == 0; });
    }
    int64_t min = std::is_signed<T>::value ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
    int64_t max = sizeof(T) >= 8 ? INT64_MAX : static_cast<int64_t>(std::numeric_limits<T>::max());
    std::string text = integerRule([&](int64_t v) { return set(static_cast<T>(v)) == 0; }, min, max);
    // A 64-bit unsigned setter: the values from 2^63 up as well.
    if constexpr (std::is_integral<T>::value && std::is_unsigned<T>::value && sizeof(T) == 8) {
        if (text == "any (0–" + std::to_string(INT64_MAX) + ")" && set(std::numeric_limits<T>::max()) == 0 &&
            set(static_cast<T>(uint64_t{1} << 63)) == 0) {
            text = "any 64-bit value";
        }
    }
    return text;
}

nyopOp* createOp(int key) {
    nyopOp* op = nullptr;
    if (nyopCreateOp(static_cast<nyopOpType>(key), &op) != 0) return nullptr;
    return op;
}
NyopOp* opOf(nyopOp* op) { return dynamic_cast<NyopOp*>(op->ptr_); }

// ---- what an op keeps of a value, through the C API ----
// nyopSetOpAttr reads an int for INT, UINT_8 and UINT_16 (and stores the low
// 8 or 16 bits of it for the latter two), an unsigned int for UINT_32, a
// 64-bit unsigned integer for UINT_64 and a double for FLOAT and DOUBLE.

template <typename T> nyopDataType dataTypeOf();
template <> nyopDataType dataTypeOf<int32_t>() { return nyopDT_INT; }
template <> nyopDataType dataTypeOf<uint8_t>() { return nyopDT_UINT_8; }
template <> nyopDataType dataTypeOf<uint16_t>() { return nyopDT_UINT_16; }
template <> nyopDataType dataTypeOf<uint32_t>() { return nyopDT_UINT_32; }
template <> nyopDataType dataTypeOf<uint64_t>() { return nyopDT_UINT_64; }
template <> nyopDataType dataTypeOf<float>() { return nyopDT_FLOAT; }
template <> nyopDataType dataTypeOf<double>() { return nyopDT_DOUBLE; }

// Sets `name` (element 0 of an array) of a fresh op of `key` to `value`, in
// the C type that nyopSetOpAttr reads for `type`, and reads it back through
// the getter of that name, whatever its data type. False when the setter
// refuses the value or no getter answers.
template <typename V>
bool roundTrip(int key, const std::string& name, bool array, nyopDataType type, V value, uint64_t* bits,
               nyopDataType* readAs) {
    nyopOp* op = createOp(key);
    const nyopParamType shape = array ? nyopPARAM_ARRAY : nyopPARAM_ELEMENT;
    const nyopErr set = array ? nyopSetOpAttr(op, name.c_str(), type, shape, value, 0)
                              : nyopSetOpAttr(op, name.c_str(), type, shape, value);
    bool read = false;
    if (set == 0) {
        for (nyopDataType as : {type, nyopDT_INT, nyopDT_UINT_8, nyopDT_UINT_16, nyopDT_UINT_32, nyopDT_UINT_64,
                                nyopDT_FLOAT}) {
            uint64_t buffer = 0;
            const nyopErr got = array ? nyopGetOpAttrArray(op, name.c_str(), as, 0, &buffer)
                                      : nyopGetOpAttr(op, name.c_str(), as, &buffer);
            if (got == 0) {
                *bits = buffer;
                *readAs = as;
                read = true;
                break;
            }
        }
    }
    nyopDestroyOp(op);
    return read;
}

// The integer a getter of `type` wrote into the first bytes of `bits`.
int64_t integerOf(uint64_t bits, nyopDataType type) {
    switch (type) {
        case nyopDT_INT: return static_cast<int32_t>(static_cast<uint32_t>(bits));
        case nyopDT_UINT_8: return static_cast<uint8_t>(bits);
        case nyopDT_UINT_16: return static_cast<uint16_t>(bits);
        case nyopDT_UINT_32: return static_cast<uint32_t>(bits);
        default: return static_cast<int64_t>(bits);
    }
}

// What the op keeps of an integer value it takes, when that is not the value:
// "the low 8 bits are kept (300 reads back as 44)"; "" when every probe
// taken reads back unchanged.
std::string integerKept(int key, const std::string& name, bool array, nyopDataType type) {
    std::vector<std::pair<uint64_t, uint64_t>> changed;  // (value, read back), as 64-bit patterns
    auto probe = [&](auto value) {
        uint64_t bits = 0;
        nyopDataType as = type;
        if (!roundTrip(key, name, array, type, value, &bits, &as)) return;
        const auto wanted = static_cast<uint64_t>(static_cast<int64_t>(value));
        const auto got = static_cast<uint64_t>(integerOf(bits, as));
        if (got != wanted) changed.emplace_back(wanted, got);
    };
    if (type == nyopDT_UINT_32) {
        probe(0xFFFFFFFFu);
    } else if (type == nyopDT_UINT_64) {
        probe(std::numeric_limits<uint64_t>::max());
        probe(uint64_t{1} << 63);
    } else {
        for (int v : {300, 70000, 0x12345678}) probe(v);
    }
    if (changed.empty()) return "";
    const std::string example =
        " (" + std::to_string(changed.front().first) + " reads back as " + std::to_string(changed.front().second) + ")";
    for (uint64_t mask : {uint64_t{0xFF}, uint64_t{0xFFFF}}) {
        bool low = true;
        for (const auto& c : changed) low = low && c.second == (c.first & mask);
        if (low) return std::string("the low ") + (mask == 0xFF ? "8" : "16") + " bits are kept" + example;
    }
    return "kept changed" + example;
}

// The same for a FLOAT value: "kept as a half float (0.1 reads back as
// 0.0999756)"; "" when 0.1 reads back unchanged.
std::string floatKept(int key, const std::string& name, bool array) {
    uint64_t bits = 0;
    nyopDataType as = nyopDT_FLOAT;
    if (!roundTrip(key, name, array, nyopDT_FLOAT, 0.1, &bits, &as) || as != nyopDT_FLOAT) return "";
    float got = 0.0f;
    std::memcpy(&got, &bits, sizeof got);
    if (got == 0.1f) return "";
    uint16_t half = 0;
    float halfValue = 0.0f;
    nybaseFloat32ToFloat16(0.1f, &half);
    nybaseFloat16ToFloat32(half, &halfValue);
    return std::string(got == halfValue ? "kept as a half float" : "kept changed") + " (0.1 reads back as " +
           number(got) + ")";
}

// The "values taken" text of a settable attribute of the store of type T:
// the values its setter takes, in the C type nyopSetOpAttr reads, and what
// the op keeps of them when that is not the value itself.
template <typename T>
std::string valuesTaken(int key, const std::string& name, bool array, std::string taken) {
    const nyopDataType type = dataTypeOf<T>();
    std::string kept;
    if (type == nyopDT_FLOAT) {
        kept = floatKept(key, name, array);
    } else if (type != nyopDT_DOUBLE) {
        kept = integerKept(key, name, array, type);
    }
    // The store takes every value of its 8 or 16 bits: the int passed may be any.
    if ((type == nyopDT_UINT_8 || type == nyopDT_UINT_16) && taken.compare(0, 3, "any") == 0) taken = "any int";
    return kept.empty() ? taken : taken + "; " + kept;
}

// The attributes of the store of type T of the op with the given key.
template <typename T>
void collect(int key, Attributes& out) {
    nyopOp* box = createOp(key);
    OpProperty<T>& store = opOf(box)->*StoreAccess::store<T>();
    const auto& setters = store.setters();
    const auto& getters = store.getters();
    const auto& arraySetters = store.arraySetters();
    const auto& arrayGetters = store.arrayGetters();
    const auto& required = store.requiredNames();
    // The required element names a new op has not had set (the others it
    // sets itself: they have a default).
    std::unordered_set<std::string> unset;
    store.getUnconfiguredProperties(unset);
    std::set<std::string> names;
    for (const auto& m : {&setters, &getters}) for (const auto& e : *m) names.insert(e.first);
    for (const auto& m : {&arraySetters, &arrayGetters}) for (const auto& e : *m) names.insert(e.first);
    for (const std::string& name : names) {
        if (kUnlisted.count(name)) continue;
        Attribute a;
        a.type = typeName<T>();
        a.array = arraySetters.count(name) || arrayGetters.count(name);
        const bool settable = setters.count(name) || arraySetters.count(name);
        if (out.count(name)) {  // a setter in one store, its getter in another
            if (!settable) {
                out[name].type += " (read as " + a.type + ")";
                continue;
            }
            a.type += " (read as " + out[name].type + ")";
        }
        if (kRuntimeOnly.count(name)) {
            a.use = "runtime only";
            out[name] = a;
            continue;
        }
        // Every probe on an op of its own: a setter may depend on what was set before.
        auto defaultOf = [&] {
            T v{};
            nyopOp* fresh = createOp(key);
            OpProperty<T>& s = opOf(fresh)->*StoreAccess::store<T>();
            const bool got = (a.array ? s.get(name, 0, v) : s.get(name, v)) == 0;
            nyopDestroyOp(fresh);
            return got ? "default " + valueText(v) : std::string();
        };
        if (!settable) {
            a.use = "read only";
        } else if (required.count(name) && (a.array || unset.count(name))) {
            a.use = "required";
        } else {
            a.use = defaultOf();
            if (a.use.empty()) a.use = "optional";
        }
        if (settable) {
            nyopOp* fresh = createOp(key);
            OpProperty<T>& s = opOf(fresh)->*StoreAccess::store<T>();
            if (a.array) {
                int extent = 0;
                T probe{};
                while (extent < 4096 && s.get(name, extent, probe) == 0) ++extent;
                a.values = rule<T>([&](T v) { return s.set(name, 0, v); });
                a.values = valuesTaken<T>(key, name, true, a.values) + "; index 0–" + std::to_string(extent - 1);
            } else {
                a.values = valuesTaken<T>(key, name, false, rule<T>([&](T v) { return s.set(name, v); }));
            }
            nyopDestroyOp(fresh);
        }
        out[name] = a;
    }
    nyopDestroyOp(box);
}

Attributes attributesOf(int key) {
    Attributes all;
    collect<int32_t>(key, all);
    collect<uint8_t>(key, all);
    collect<uint16_t>(key, all);
    collect<uint32_t>(key, all);
    collect<uint64_t>(key, all);
    collect<float>(key, all);
    collect<double>(key, all);
    return all;
}

// ---- enumerations of the public headers ----
struct Enumerator {
    std::string name;
    long long value;
    std::string comment;
};

// The enumerators "<prefix>NAME = value, /* comment */" of a header, and
// its macros "#define <prefix>NAME value /* comment */"; a comment may go on
// over the next lines ("   * more text */"), which are joined with blanks.
std::vector<Enumerator> enumerators(const std::string& path, const std::string& prefix) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "nys_readme_tables: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::regex line("^\\s*(" + prefix + "\\w+)\\s*=\\s*(\\d+),?\\s*(/\\*\\s*(.*?)\\s*\\*/)?\\s*$");
    std::regex opened("^\\s*(" + prefix + "\\w+)\\s*=\\s*(\\d+),?\\s*/\\*\\s*(.*?)\\s*$");
    std::regex more("^\\s*\\*?\\s*(.*?)\\s*$");
    std::regex macro("^\\s*#\\s*define\\s+(" + prefix + "\\w+)\\s+(\\d+)(.*)$");
    std::vector<Enumerator> out;
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        // A macro reads as the enumerator of the same name and value.
        if (std::regex_match(text, m, macro)) text = m[1].str() + " = " + m[2].str() + "," + m[3].str();
        if (std::regex_match(text, m, line)) {
            out.push_back({m[1], std::stoll(m[2]), m[4]});
        } else if (std::regex_match(text, m, opened) && text.find("*/") == std::string::npos) {
            Enumerator e{m[1], std::stoll(m[2]), m[3]};
            bool closed = false;
            while (!closed && std::getline(in, text)) {
                const size_t end = text.find("*/");
                closed = end != std::string::npos;
                std::smatch part;
                const std::string piece = closed ? text.substr(0, end) : text;
                if (std::regex_match(piece, part, more) && part[1].length() > 0) e.comment += " " + part[1].str();
            }
            out.push_back(e);
        }
    }
    return out;
}

// The media library's status macros: "nymediaER_RSLT_WARN_<WORDS>" and
// "nymediaER_RSLT_ERR_<WORDS>", most with a comment that goes on from the
// words. Its meaning: the words, then the comment; a warning says so.
std::string mediaMeaning(const Enumerator& e) {
    if (e.value == 0) return "success";
    std::smatch m;
    static const std::regex kind("^nymediaER_RSLT_(WARN|ERR)_(\\w+)$");
    if (!std::regex_match(e.name, m, kind)) return e.comment;
    std::string words = m[2].str();
    for (char& c : words) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!e.comment.empty()) words += ": " + e.comment;
    return m[1] == "WARN" ? words + " (a warning, not a failure)" : words;
}

// The status codes of the op library, the runtime and the media library,
// each library's in the order of its header, with their meanings. The media
// library's alias of a value listed already (nymediaER_RSLT_OK) and the
// start of its error range, which no call returns, are left out.
struct Status {
    long long value;
    std::string name;
    std::string meaning;
};

std::vector<Status> statusCodes(const std::string& root) {
    std::vector<Status> out;
    for (const auto& file : {std::make_pair("nyop/api/include/nyop_def.h", "nyopER_"),
                             std::make_pair("nyrt/api/include/nyrt_def.h", "nyrtER_")}) {
        for (const Enumerator& e : enumerators(root + "/" + file.first, file.second)) {
            out.push_back({e.value, e.name, e.value == 0 ? "success" : e.comment});
        }
    }
    std::set<long long> mediaValues;
    for (const Enumerator& e : enumerators(root + "/platform/nymedia/include/nymedia.h", "nymediaER_")) {
        if (e.name == "nymediaER_RSLT_ERR_START" || !mediaValues.insert(e.value).second) continue;
        out.push_back({e.value, e.name, mediaMeaning(e)});
    }
    return out;
}

// A status code that a call can return as a failure or a warning: neither
// success nor the op library's base.
bool returnedAsFailure(const Status& s) { return s.value != 0 && s.name != "nyopER_BASE"; }

std::string tables(const std::string& root) {
    std::ostringstream md;
    md << "### Status codes\n\n"
       << "Every call of the op library (`nyop*`), of the runtime (`nyrt*`) and of the media library (`nymedia*`)\n"
       << "returns one of these codes, with one exception: `nyopCreateOp` with an op type that no operator registered\n"
       << "throws `std::invalid_argument` (\"the op key is not exist!\"), which aborts a C program (it cannot catch\n"
       << "it); create only the op types listed under \"Attributes of the operators\".\n\n"
       << "| code | name | meaning |\n|---:|---|---|\n";
    for (const Status& s : statusCodes(root)) md << "| " << s.value << " | `" << s.name << "` | " << s.meaning << " |\n";

    std::map<long long, std::string> opNames = {{1, "graph input op (no enumerator)"},
                                                {2, "run-model op (no enumerator)"}};
    for (const Enumerator& e : enumerators(root + "/nyop/api/include/nyop_def.h", "nyopOP_")) {
        if (e.name != "nyopOP_FUSION_OP_MAX_NUM") opNames[e.value] = "`" + e.name + "`";
    }
    std::map<long long, Attributes> ops;
    for (const auto& op : opNames) {
        nyopOp* box = createOp(static_cast<int>(op.first));
        if (box == nullptr) continue;
        nyopDestroyOp(box);
        ops[op.first] = attributesOf(static_cast<int>(op.first));
    }
    // The attributes every op answers alike, listed once.
    Attributes common = ops.begin()->second;
    for (const auto& op : ops) {
        for (auto it = common.begin(); it != common.end();) {
            auto found = op.second.find(it->first);
            bool same = found != op.second.end() && found->second.type == it->second.type &&
                        found->second.use == it->second.use && found->second.values == it->second.values;
            it = same ? std::next(it) : common.erase(it);
        }
    }
    auto table = [&md](const Attributes& attributes, const Attributes& leaveOut) {
        md << "| attribute | type | shape | set | values taken |\n|---|---|---|---|---|\n";
        for (const auto& a : attributes) {
            if (leaveOut.count(a.first)) continue;
            md << "| `" << a.first << "` | " << a.second.type << " | " << (a.second.array ? "ARRAY" : "ELEMENT")
               << " | " << a.second.use << " | " << (a.second.values.empty() ? "–" : a.second.values) << " |\n";
        }
    };
    md << "\n### Attributes of the operators\n\n"
       << "Types are `nyopDataType` names (`nyopDT_` left out), shapes `nyopParamType` names; an ARRAY attribute\n"
       << "is set per index. \"required\" attributes must be set before the op runs, not before it is created or\n"
       << "connected: `nyopExecuteOp` refuses an op with an ELEMENT one unset (200005) and does not check the ARRAY\n"
       << "ones (an element never set is 0); a stream checks none of them, and an unset value reaches the card as\n"
       << "zero. \"default\" is the value an attribute has until it is set.\n\n"
       << "\"values taken\" are the values `nyopSetOpAttr` accepts, as the C argument it reads for the data type:\n"
       << "an `int` for INT, UINT_8 and UINT_16, an `unsigned int` for UINT_32, a 64-bit unsigned integer for\n"
       << "UINT_64, a `double` for FLOAT and DOUBLE. It answers 200003 (`nyopER_INVALID_PARAM`) to any other value\n"
       << "and leaves the attribute unchanged. Where the op keeps something else than the value it took, the row\n"
       << "says what, with a value read back: of a UINT_8 or UINT_16 attribute the low 8 or 16 bits of the `int`\n"
       << "(so no value is refused), of some INT attributes their low 8 or 16 bits, and of some FLOAT attributes\n"
       << "the nearest half float. Python's setters (`nyop.setNyopOPAttr`, `nyop.setNyopOPAttrArray`) refuse\n"
       << "(TypeError) an int that does not fit the data type's C argument before the library sees it (see \"The op\n"
       << "bindings\"). \"runtime only\" attributes are the stream runtime's exchange with the op (the upload of its\n"
       << "records for a stream and their return); a caller never sets or reads them.\n\n"
       << "Every op:\n\n";
    table(common, {});
    for (const auto& op : ops) {
        md << "\n" << op.first << " " << opNames[op.first] << ":\n\n";
        bool any = false;
        for (const auto& a : op.second) any = any || !common.count(a.first);
        if (any) {
            table(op.second, common);
        } else {
            md << "No attributes of its own.\n";
        }
    }
    return md.str();
}

// The samples' table of status codes: one row a code that a call returns
// as a failure or warning, "{code, "meaning"}," in C++ and "code:
// "meaning"," in Python, each in a string literal of the language.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The rows "<open><code><between><meaning><close>" of the codes a call
// returns as a failure or warning.
std::string statusRows(const std::string& root, const char* open, const char* between, const char* close) {
    std::string out;
    for (const Status& s : statusCodes(root)) {
        if (returnedAsFailure(s)) out += open + std::to_string(s.value) + between + quoted(s.meaning) + close + "\n";
    }
    return out;
}

// Where the tables stand in a file: between a line holding `begin` and
// one holding `end`, each of their lines indented as the `begin` line; a
// file holds one kind.
struct Place {
    const char* begin;
    const char* end;
    std::string (*write)(const std::string& root);
};
const Place kPlaces[] = {
    {"<!-- tables: begin (written by nys_readme_tables) -->", "<!-- tables: end -->", tables},
    {"// status codes: begin (written by nys_readme_tables)", "// status codes: end",
     [](const std::string& root) { return statusRows(root, "{", ", ", "},"); }},
    {"# status codes: begin (written by nys_readme_tables)", "# status codes: end",
     [](const std::string& root) { return statusRows(root, "", ": ", ","); }},
};

const char* kUsage =
    "usage: nys_readme_tables <source folder> [--check FILE | --update FILE]\n"
    "  writes the guide's tables of status codes and operator attributes (STATUS_AND_ATTRIBUTES.md) to stdout;\n"
    "  --check FILE   exit 1 unless FILE holds them (or, in a sample's source, its table of status codes)\n"
    "  --update FILE  write them into FILE, between its \"tables: begin\" and \"tables: end\" lines\n"
    "                 (\"status codes: begin\" and \"status codes: end\" in a sample's source)\n";

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string mode = argc == 4 ? argv[2] : "";
    if ((argc != 2 && argc != 4) || first.empty() || first[0] == '-' ||
        (argc == 4 && mode != "--check" && mode != "--update")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string path = argc == 4 ? argv[3] : "";
    std::stringstream buffer;
    const Place* place = &kPlaces[0];
    size_t from = 0, to = 0;  // the lines between the markers
    std::string indent;
    if (argc == 4) {
        std::ifstream in(path);
        buffer << in.rdbuf();
        const std::string& text = buffer.str();
        for (const Place& p : kPlaces) {
            const size_t begin = text.find(p.begin), end = text.find(p.end);
            if (!in || begin == std::string::npos || end == std::string::npos || end < begin) continue;
            place = &p;
            const size_t line = text.rfind('\n', begin) + 1;  // (npos + 1: the first line)
            indent = text.substr(line, begin - line);
            from = text.find('\n', begin) + 1;
            to = text.rfind('\n', end) + 1;
            break;
        }
        if (to == 0) {
            std::fprintf(stderr, "nys_readme_tables: %s has no \"%s\" ... \"%s\" lines\n", path.c_str(),
                         kPlaces[0].begin, kPlaces[0].end);
            return 2;
        }
    }
    // The probes' refusals are logged as errors; keep them out (read when the
    // logger starts, at its first record).
    setenv("NYBASE_LOG_LEVEL", "FATAL", 1);
    nybaseInitialize(nullptr);
    std::string generated;
    std::istringstream lines(place->write(argv[1]));
    for (std::string line; std::getline(lines, line);) generated += (line.empty() ? "" : indent) + line + "\n";
    nybaseUninitialize();
    if (argc == 2) {
        std::cout << generated;
        return 0;
    }
    const std::string text = buffer.str();
    if (mode == "--check") {
        if (text.substr(from, to - from) == generated) return 0;
        std::fprintf(stderr, "nys_readme_tables: the tables in %s are out of date; run\n"
                             "  build/bin/nys_readme_tables . --update %s\n", path.c_str(), path.c_str());
        return 1;
    }
    std::ofstream(path) << text.substr(0, from) << generated << text.substr(to);
    return 0;
}
