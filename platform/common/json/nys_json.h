// nys_json.h - the RapidJSON documents of the kit (header only, not
// installed): the graph runtime's graph JSON and the runtime's dynamic-model
// suite description are read into these.
//
// RapidJSON's own allocators answer null where malloc does, and its parser
// and DOM write through what they got: near the address-space limit a parse
// would crash. Here every allocation that cannot be had throws
// std::bad_alloc instead; the parse's caller turns it into its status. A
// parse that threw leaves the document as it was; what the parse took is
// freed with the document.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace nys_json {

// RapidJSON's CrtAllocator, failing loudly.
class Allocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size) {
        if (size == 0) return nullptr;  // RapidJSON's answer for nothing
        return checked(std::malloc(size));
    }
    void* Realloc(void* original, size_t originalSize, size_t newSize) {
        (void)originalSize;
        if (newSize == 0) {
            std::free(original);
            return nullptr;
        }
        // On failure `original` stays its owner's, who frees it.
        return checked(std::realloc(original, newSize));
    }
    static void Free(void* p) { std::free(p); }

private:
    static void* checked(void* p) {
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
};

// The values live in chunks taken from Allocator; the parse's stacks use it
// directly.
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<Allocator>, Allocator>;
using Value = Document::ValueType;

// Parses the `length` bytes at `text` into `doc`, iteratively: the nesting
// of a file must not decide the depth of this thread's stack. Throws
// std::bad_alloc when memory cannot be had; otherwise doc.HasParseError()
// tells whether it was JSON.
inline void parse(Document& doc, const char* text, size_t length) {
    doc.Parse<rapidjson::kParseIterativeFlag>(text, length);
}

}  // namespace nys_json
