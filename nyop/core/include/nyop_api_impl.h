// nyop_api_impl.h - the op handle behind the public nyopOp name.
#pragma once

#include "nyop_def.h"
#include "op/nyop_op_interface.h"

// A one-pointer box around an op; made by nyopCreateOp, freed by nyopDestroyOp.
struct nyopOp {
    nyvex::nyop::INyopOp* ptr_;
};
