// graph_json.h - what the simulated graph runtime reads from a model's graph
// JSON and parameter blob.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace graphrt {

struct TensorDesc {
    std::string name;
    std::vector<int64_t> shape;
    std::string dtype;
};

// Settings of the simulated card for one model, from the graph JSON's
// optional "standin" object.
struct Knobs {
    int64_t maxBatch = 16;      // "max_batch": largest batch size (1..65535)
    int64_t outputAlign = 64;   // "output_align": aligned output byte sizes are multiples of it (1..1 MiB)
    int64_t coreSplit = 1;      // "core_split": parts of each output, one per core (1..64)
    int64_t elementBudget = 0;  // "element_budget": input elements of one batch (0 = unlimited)
};

struct GraphDesc {
    std::vector<TensorDesc> args;     // arg nodes, in arg_nodes order
    std::vector<TensorDesc> outputs;  // heads, in order
    Knobs knobs;
};

// Parses a graph JSON text (nodes, arg_nodes, heads, node_row_ptr, attrs
// shape and dltype, optional standin). Every index is checked; false with
// the reason in *why for anything malformed, logged as an ERROR record of
// channel nybaseLC_TM (a text that is not JSON: RapidJSON's error and its
// offset).
bool parseGraph(const std::string& text, GraphDesc* graph, std::string* why);

// Adds the names of the parameters in a parameter blob to *names. The blob
// must parse up to its last array in the graph runtime's parameter-list
// layout: the list magic, a reserved word, the names (count, then length and
// bytes of each), as many arrays as names (magic, reserved word, device type
// and id, dimension count, type code, bits and lanes, the dimensions, a byte
// count, the data). The byte count is the element count times the whole
// bytes of one lane (as TVM writes it) or of all lanes. False (and no names
// added) for any other blob, with the reason and its offset in *why. Bytes
// after the last array are not read: *ignored names their count and offset
// (empty when there are none).
bool parseParams(const std::string& blob, std::set<std::string>* names, std::string* why, std::string* ignored);

// Bytes of one element of a data-type text ("float32", "uint8", "int16x4",
// "bool", ...); 0 for a text the runtime does not know.
uint64_t dtypeBytes(const std::string& dtype);

// Bytes of a tensor: the product of the dimensions times the element bytes;
// false for a negative dimension or a size of 2^62 bytes or more.
bool tensorBytes(const std::vector<int64_t>& shape, uint64_t elementBytes, uint64_t* bytes);

}  // namespace graphrt
