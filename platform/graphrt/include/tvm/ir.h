// tvm/ir.h - string immediates.
#pragma once

#include <memory>
#include <string>

#include "tvm/expr.h"

namespace tvm {
namespace ir {

// Holds any bytes, zero bytes included.
class StringImm : public ExprNode {
public:
    explicit StringImm(std::string v) : value(std::move(v)) {}
    const char* type_key() const override { return "StringImm"; }
    std::string value;

    static Expr make(std::string value) { return Expr(std::make_shared<StringImm>(std::move(value))); }
};

}  // namespace ir
}  // namespace tvm
