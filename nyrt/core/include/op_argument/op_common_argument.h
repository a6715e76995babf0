// op_common_argument.h - the argument of an op that is neither the graph
// input op nor a run-model op: the common builder as it stands.
#pragma once

#include "op_argument/op_base_argument.h"

namespace nyvex {
namespace nyrt {

class OpCommonArgument : public BaseOpArgument {
public:
    using BaseOpArgument::BaseOpArgument;
};

}  // namespace nyrt
}  // namespace nyvex
