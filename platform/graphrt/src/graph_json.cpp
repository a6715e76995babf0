// graph_json.cpp - parsing of graph JSON texts and parameter blobs.
#include "graph_json.h"

#include <rapidjson/error/en.h>

#include <cstdlib>
#include <cstring>

#include "nybase.h"
#include "nys_json.h"

namespace graphrt {

namespace {

using nys_json::Value;

// Stores the reason and returns false, so a check can end with `return fail(...)`.
bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
}

// Appends to `out` without clearing it first. It gives false for a non-array or for any item that
// is not an unsigned 64-bit integer, such as a negative number or a float; the items before that
// item stay appended.
bool readIndexArray(const Value& v, std::vector<uint64_t>* out) {
    if (!v.IsArray()) return false;
    for (const Value& item : v.GetArray()) {
        if (!item.IsUint64()) return false;
        out->push_back(item.GetUint64());
    }
    return true;
}

// ["list_xxx", [...]]: the inner array, or null.
const Value* attrList(const Value& attrs, const char* key, const char* tag) {
    if (!attrs.HasMember(key)) return nullptr;
    const Value& v = attrs[key];
    // The pair must be exactly two items, the tag string first, e.g. ["list_shape", [[1, 3], [1,
    // 10]]].
    if (!v.IsArray() || v.Size() != 2 || !v[0].IsString() || std::strcmp(v[0].GetString(), tag) != 0 ||
        !v[1].IsArray()) {
        return nullptr;
    }
    return &v[1];
}

// An absent key succeeds and leaves `*out` at its default. A present key must be an integer within
// [low, high], both ends included.
bool readKnob(const Value& standin, const char* key, int64_t low, int64_t high, int64_t* out) {
    if (!standin.HasMember(key)) return true;
    const Value& v = standin[key];
    if (!v.IsInt64() || v.GetInt64() < low || v.GetInt64() > high) return false;
    *out = v.GetInt64();
    return true;
}

// The checks run in order: JSON, the five keys, nodes, row pointers, attrs, arg nodes, heads,
// knobs. `graph` is written section by section, so a refusal partway leaves the sections written
// before it.
bool readGraph(const std::string& text, GraphDesc* graph, std::string* why) {
    nys_json::Document doc;
    nys_json::parse(doc, text.data(), text.size());
    if (doc.HasParseError()) {
        return fail(why, std::string("not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) +
                             " (at offset " + std::to_string(doc.GetErrorOffset()) + ")");
    }
    if (!doc.IsObject()) return fail(why, "not a JSON object");
    // All five keys must be present before any of them is read.
    for (const char* key : {"nodes", "arg_nodes", "heads", "node_row_ptr", "attrs"}) {
        if (!doc.HasMember(key)) return fail(why, std::string("no \"") + key + "\"");
    }

    const Value& nodes = doc["nodes"];
    if (!nodes.IsArray()) return fail(why, "\"nodes\" is not an array");
    std::vector<std::string> names;
    for (const Value& node : nodes.GetArray()) {
        if (!node.IsObject() || !node.HasMember("name") || !node["name"].IsString() || !node.HasMember("op") ||
            !node["op"].IsString()) {
            return fail(why, "a node without \"op\" and \"name\"");
        }
        // Built with its length, so a name keeps any zero bytes it holds.
        names.emplace_back(node["name"].GetString(), node["name"].GetStringLength());
    }

    std::vector<uint64_t> rowPtr;
    // One pointer more than there are nodes, starting at 0. Node i owns entries rowPtr[i] up to
    // rowPtr[i+1]-1. E.g. 3 nodes with [0, 1, 3, 4]: node 1 owns entries 1 and 2, and there are 4
    // entries in all.
    if (!readIndexArray(doc["node_row_ptr"], &rowPtr) || rowPtr.size() != names.size() + 1 || rowPtr[0] != 0) {
        return fail(why, "\"node_row_ptr\" does not fit the nodes");
    }
    // A pointer that never decreases keeps `rowPtr[nid + 1] - rowPtr[nid]` in entry() from
    // wrapping below zero.
    for (size_t i = 1; i < rowPtr.size(); ++i) {
        if (rowPtr[i] < rowPtr[i - 1]) return fail(why, "\"node_row_ptr\" decreases");
    }
    const uint64_t entries = rowPtr.back();

    const Value& attrs = doc["attrs"];
    if (!attrs.IsObject()) return fail(why, "\"attrs\" is not an object");
    const Value* shapes = attrList(attrs, "shape", "list_shape");
    const Value* dtypes = attrList(attrs, "dltype", "list_str");
    // There must be one shape and one dltype per entry. This bounds every index that entry()
    // builds.
    if (shapes == nullptr || dtypes == nullptr || shapes->Size() != entries || dtypes->Size() != entries) {
        return fail(why, "\"attrs\" shape and dltype do not fit the entries");
    }

    // The tensor of entry `index` of node `nid`, both read from the file.
    auto entry = [&](uint64_t nid, uint64_t index, TensorDesc* out) {
        // Checks that the node exists and that `index` lies within its row. With [0, 1, 3, 4], nid
        // 1 and index 1 give entry 2, while index 2 is refused. The sum is then below `entries`,
        // which is the size of both lists.
        if (nid >= names.size() || index >= rowPtr[nid + 1] - rowPtr[nid]) return false;
        const Value& shape = (*shapes)[static_cast<rapidjson::SizeType>(rowPtr[nid] + index)];
        const Value& dtype = (*dtypes)[static_cast<rapidjson::SizeType>(rowPtr[nid] + index)];
        if (!shape.IsArray() || !dtype.IsString()) return false;
        out->name = names[nid];
        out->shape.clear();
        for (const Value& dim : shape.GetArray()) {
            // Dimensions must be integers; negative ones pass here.
            if (!dim.IsInt64()) return false;
            out->shape.push_back(dim.GetInt64());
        }
        out->dtype.assign(dtype.GetString(), dtype.GetStringLength());
        // An entry whose dtype dtypeBytes does not know (0 bytes) is refused.
        return dtypeBytes(out->dtype) != 0;
    };

    std::vector<uint64_t> argNodes;
    if (!readIndexArray(doc["arg_nodes"], &argNodes)) return fail(why, "\"arg_nodes\" is not a list of indexes");
    graph->args.clear();
    // Each arg node is its node's first entry, so an arg node whose row is empty is refused.
    for (uint64_t nid : argNodes) {
        TensorDesc t;
        if (!entry(nid, 0, &t)) return fail(why, "a bad arg node " + std::to_string(nid));
        graph->args.push_back(t);
    }

    const Value& heads = doc["heads"];
    if (!heads.IsArray()) return fail(why, "\"heads\" is not an array");
    graph->outputs.clear();
    for (const Value& head : heads.GetArray()) {
        std::vector<uint64_t> ref;
        TensorDesc t;
        // A head is [node, index, ...] with at least two numbers; the numbers after the second are
        // not read, e.g. [3, 0, 0].
        if (!readIndexArray(head, &ref) || ref.size() < 2 || !entry(ref[0], ref[1], &t)) {
            return fail(why, "a bad head");
        }
        graph->outputs.push_back(t);
    }

    // Reset before "standin" is read, so a graph without it, or without one of its keys, gets the
    // defaults.
    graph->knobs = Knobs();
    if (doc.HasMember("standin")) {
        const Value& s = doc["standin"];
        Knobs& k = graph->knobs;
        if (!s.IsObject() || !readKnob(s, "max_batch", 1, 65535, &k.maxBatch) ||
            !readKnob(s, "output_align", 1, 1 << 20, &k.outputAlign) ||
            !readKnob(s, "core_split", 1, 64, &k.coreSplit) ||
            !readKnob(s, "element_budget", 0, INT64_MAX, &k.elementBudget)) {
            return fail(why, "a bad \"standin\" setting");
        }
    }
    return true;
}

}  // namespace

// The graph runtime's own record of a refused graph (the runtime above it
// answers only a status code).
bool parseGraph(const std::string& text, GraphDesc* graph, std::string* why) {
    // Only a refusal is logged, with the reason that readGraph wrote; `why` keeps it for the
    // caller.
    if (readGraph(text, graph, why)) return true;
    nybaseLogMessage(nybaseLC_TM, nybaseLL_ERROR, __func__, __FILE__, static_cast<uint32_t>(__LINE__),
                     "graph runtime: graph JSON refused: %s", why->c_str());
    return false;
}

namespace {

// E.g. 1 gives "1 byte", 0 gives "0 bytes".
std::string bytesText(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Reads a parameter blob front to back. Counts and lengths come from the
// file: each is checked against the bytes left before it is used, and no
// allocation or offset is ever taken from one. Reasons name the field and
// its offset.
class BlobReader {
public:
    BlobReader(const std::string& blob, std::string* why) : blob_(blob), why_(why) {}

    // pos_ never passes the blob's size, because skip checks before it advances.
    uint64_t left() const { return blob_.size() - pos_; }
    uint64_t offset() const { return pos_; }
    // Where the field stepped over last starts.
    uint64_t fieldOffset() const { return field_; }

    template <typename T>
    bool read(T* value, const std::string& what) {
        // skip sets field_ to this field's start, so the copy reads the bytes just stepped over,
        // in the host's byte order and with no alignment needed.
        if (!skip(sizeof(T), what)) return false;
        std::memcpy(value, blob_.data() + field_, sizeof(T));
        return true;
    }
    // Steps over `bytes` bytes of the field `what`.
    bool skip(uint64_t bytes, const std::string& what) {
        // field_ and what_ are set before the length check, so a refusal for running past the end
        // names this field and its offset.
        field_ = pos_;
        what_ = what;
        if (bytes > left()) {
            return refuse("runs past the end (" + bytesText(bytes) + ", " + std::to_string(left()) + " left)");
        }
        pos_ += bytes;
        return true;
    }
    // A refusal of the field stepped over last.
    bool refuse(const std::string& problem) const {
        // Names the last field stepped over, e.g. "array 0: magic at offset 24 is not the array
        // magic".
        return fail(why_, what_ + " at offset " + std::to_string(field_) + " " + problem);
    }

private:
    const std::string& blob_;
    std::string* why_;
    uint64_t pos_ = 0;
    uint64_t field_ = 0;
    std::string what_;
};

bool readArray(BlobReader& in, uint64_t index) {
    // Compared with the first 8 bytes of each array.
    static const uint64_t kArrayMagic = 0xDD5E40F096B4A13Full;
    const std::string array = "array " + std::to_string(index) + ": ";
    uint64_t magic = 0, reserved = 0;
    int32_t deviceType = 0, deviceId = 0, ndim = 0;
    uint8_t code = 0, bits = 0;
    uint16_t lanes = 0;
    if (!in.read(&magic, array + "magic")) return false;
    if (magic != kArrayMagic) return in.refuse("is not the array magic");
    if (!in.read(&reserved, array + "reserved field") || !in.read(&deviceType, array + "device type") ||
        !in.read(&deviceId, array + "device id") || !in.read(&ndim, array + "dimension count")) {
        return false;
    }
    // The field just read is the dimension count, so the refusal names it.
    if (ndim < 0) return in.refuse("is negative (" + std::to_string(ndim) + ")");
    if (!in.read(&code, array + "type code") || !in.read(&bits, array + "type bits") ||
        !in.read(&lanes, array + "type lanes")) {
        return false;
    }
    // A product that stays 1 for no dimensions and becomes 0 for any dimension of 0. Once set,
    // `overflow` stays true for the rest of the loop.
    uint64_t elements = 1;
    bool overflow = false;
    for (int32_t d = 0; d < ndim; ++d) {
        int64_t dim = 0;
        if (!in.read(&dim, array + "dimension " + std::to_string(d))) return false;
        if (dim < 0) return in.refuse("is negative (" + std::to_string(dim) + ")");
        overflow = overflow || __builtin_mul_overflow(elements, static_cast<uint64_t>(dim), &elements);
    }
    // Two byte counts are taken: the whole bytes of one lane per element, as
    // TVM's saver writes it and its loader checks it (lanes not counted), and
    // the bits of every lane in whole bytes. They differ for several lanes.
    // The data stepped over below is the count in the file, checked against
    // the bytes left, whichever of the two it is.
    const uint64_t laneBytes = (static_cast<uint64_t>(bits) + 7) / 8;
    // E.g. 16 bits and 4 lanes: laneBytes is 2 and elementBytes is 8. For shape [3] the two counts
    // are 6 and 24, and either one is accepted.
    const uint64_t elementBytes = (static_cast<uint64_t>(bits) * lanes + 7) / 8;
    uint64_t oneLane = 0, everyLane = 0;
    const bool oneLaneFits = !overflow && !__builtin_mul_overflow(elements, laneBytes, &oneLane);
    const bool everyLaneFits = !overflow && !__builtin_mul_overflow(elements, elementBytes, &everyLane);
    int64_t byteCount = 0;
    if (!in.read(&byteCount, array + "byte count")) return false;
    // The refusal comes only when neither count can be formed.
    if (!oneLaneFits && !everyLaneFits) {
        return in.refuse("is " + std::to_string(byteCount) + ", not the size of the dimensions (2^64 bytes or more)");
    }
    // A negative count never matches. Both checks run on the unsigned value only after it is known
    // to be non-negative.
    const bool matches = byteCount >= 0 && ((oneLaneFits && static_cast<uint64_t>(byteCount) == oneLane) ||
                                            (everyLaneFits && static_cast<uint64_t>(byteCount) == everyLane));
    if (!matches) {
        const std::string size = "is " + std::to_string(byteCount) + ", not " + std::to_string(elements) + " elements of ";
        if (laneBytes == elementBytes) return in.refuse(size + std::to_string(elementBytes) + " bytes");
        return in.refuse(size + std::to_string(laneBytes) + " bytes (one lane) nor of " + std::to_string(elementBytes) +
                         " bytes (" + std::to_string(lanes) + " lanes)");
    }
    // The data length is the count already matched, so skip checks it against the bytes left and
    // never allocates.
    return in.skip(static_cast<uint64_t>(byteCount), array + "data");
}

// Layout: list magic, reserved field, name count, each name as an 8-byte length and its bytes,
// array count (which must equal the name count), then the arrays. Duplicate names collapse into
// one entry of the set.
bool readParams(const std::string& blob, std::set<std::string>* names, std::string* why, std::string* ignored) {
    static const uint64_t kParamListMagic = 0xF7E58D4F05049CB7ull;
    BlobReader in(blob, why);
    uint64_t magic = 0, reserved = 0, count = 0;
    if (!in.read(&magic, "list magic")) return false;
    if (magic != kParamListMagic) return in.refuse("is not that of a parameter list");
    if (!in.read(&reserved, "reserved field") || !in.read(&count, "name count")) return false;
    // Each name takes at least its 8-byte length, so the loop ends with the blob.
    for (uint64_t i = 0; i < count; ++i) {
        const std::string name = "name " + std::to_string(i);
        uint64_t length = 0;
        if (!in.read(&length, name + ": length") || !in.skip(length, name)) return false;
        // skip left fieldOffset() at the name's first byte.
        names->insert(blob.substr(in.fieldOffset(), length));
    }
    uint64_t arrays = 0;
    if (!in.read(&arrays, "array count")) return false;
    // Checked before any array is read, so a mismatch stops the parse at this field.
    if (arrays != count) return in.refuse("is " + std::to_string(arrays) + ", not the name count " + std::to_string(count));
    for (uint64_t i = 0; i < arrays; ++i) {
        if (!readArray(in, i)) return false;
    }
    // TVM's loader stops after the last array; what follows (a padded or
    // block-aligned copy) is left unread but named.
    ignored->clear();
    // Bytes after the last array are not a refusal; they are only reported through `ignored`.
    if (in.left() != 0) {
        *ignored = bytesText(in.left()) + " after the last array at offset " + std::to_string(in.offset()) + " ignored";
    }
    return true;
}

}  // namespace

// Names are collected into a local set and merged only on success, so a refused blob leaves
// `names` as it was.
bool parseParams(const std::string& blob, std::set<std::string>* names, std::string* why, std::string* ignored) {
    std::set<std::string> found;
    if (!readParams(blob, &found, why, ignored)) return false;
    names->insert(found.begin(), found.end());
    return true;
}

// The byte size of one element of a dtype, or 0 for a dtype it does not know. E.g. "bool" gives 1,
// "float32" 4, "int8x4" 4, "uint1" 1, while "float", "int0", "int128" and "float32x" give 0.
uint64_t dtypeBytes(const std::string& dtype) {
    if (dtype == "bool") return 1;
    static const char* const prefixes[] = {"uint", "int", "float", "bfloat"};
    for (const char* prefix : prefixes) {
        const size_t n = std::strlen(prefix);
        if (dtype.compare(0, n, prefix) != 0) continue;
        const char* p = dtype.c_str() + n;
        // A digit must follow the prefix directly; this also keeps strtoul from skipping spaces or
        // reading a sign.
        if (*p < '0' || *p > '9') return 0;
        char* end = nullptr;
        const unsigned long bits = std::strtoul(p, &end, 10);
        unsigned long lanes = 1;
        if (end == p || bits == 0 || bits > 64) return 0;
        if (*end == 'x') {
            p = end + 1;
            lanes = std::strtoul(p, &end, 10);
            // Lanes are read only after an 'x', and must be 1 to 65535.
            if (end == p || lanes == 0 || lanes > 65535) return 0;
        }
        // Nothing may follow the bits or lanes, e.g. "int8_t" gives 0.
        if (*end != '\0') return 0;
        // Bits times lanes, rounded up to whole bytes: "int4" gives 1, "int4x3" (12 bits) gives 2.
        return (bits * lanes + 7) / 8;
    }
    return 0;
}

// The bytes of a tensor: elementBytes times every dimension. A negative dimension, or a total of
// 2^62 or more, gives false. An empty shape gives elementBytes, and a dimension of 0 gives 0. E.g.
// 4 bytes and shape [2, 3] give 24.
bool tensorBytes(const std::vector<int64_t>& shape, uint64_t elementBytes, uint64_t* bytes) {
    static const uint64_t kLimit = uint64_t(1) << 62;
    uint64_t total = elementBytes;
    for (int64_t dim : shape) {
        if (dim < 0) return false;
        // The check against kLimit / dim comes before the multiplication, so the product never
        // overflows 64 bits.
        if (dim != 0 && total > kLimit / static_cast<uint64_t>(dim)) return false;
        total *= static_cast<uint64_t>(dim);
    }
    // Also catches a total that reaches the limit exactly, and an elementBytes at or above the
    // limit with an empty shape.
    if (total >= kLimit) return false;
    *bytes = total;
    return true;
}

}  // namespace graphrt
