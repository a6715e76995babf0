// nyrt_api_impl.h - the runtime's handles behind the public names: heap
// boxes of one pointer each, made by the Create calls.
#pragma once

#include "nyrt_def.h"

namespace nyvex {
namespace nyrt {
class OpDirectedGraph;
class IOpStream;
class IModel;
}  // namespace nyrt
}  // namespace nyvex

// Emptied (not freed) by nyrtDestroyOpGraph.
struct nyrtOpGraph {
    nyvex::nyrt::OpDirectedGraph* ptr_;
};

struct nyrtStream {
    nyvex::nyrt::IOpStream* ptr_;
};

struct nyrtModel {
    nyvex::nyrt::IModel* ptr_;
};
