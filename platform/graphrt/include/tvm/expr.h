// tvm/expr.h - expressions handed to the graph runtime: integer immediates
// (Integer) and, in tvm/ir.h, string immediates.
#pragma once

#include <cstdint>

#include "tvm/runtime/object.h"

namespace tvm {

class ExprNode : public runtime::Object {};

class Expr : public runtime::ObjectRef {
public:
    using ContainerType = ExprNode;

    Expr() = default;
    explicit Expr(runtime::ObjectPtr node) : ObjectRef(std::move(node)) {}
    const ExprNode* operator->() const { return static_cast<const ExprNode*>(get()); }
};

class IntImm : public ExprNode {
public:
    explicit IntImm(int64_t v) : value(v) {}
    const char* type_key() const override { return "IntImm"; }
    int64_t value;
};

// A 32-bit integer immediate.
class Integer : public Expr {
public:
    using ContainerType = IntImm;

    Integer() = default;
    explicit Integer(runtime::ObjectPtr node) : Expr(std::move(node)) {}
    Integer(int value) : Expr(std::make_shared<IntImm>(value)) {}  // NOLINT: implicit, as in Array<Integer>{1, 2}

    const IntImm* operator->() const { return static_cast<const IntImm*>(get()); }
    // Throws dmlc::Error when undefined.
    operator int64_t() const {
        if (!defined()) throw dmlc::Error("undefined Integer");
        return (*this)->value;
    }
};

}  // namespace tvm
