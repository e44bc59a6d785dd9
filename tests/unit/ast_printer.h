// Test-only: renders a syntax tree as compact S-expressions so that tests
// can state a whole tree in one line.
#pragma once

#include <string>

#include "lang/ast.h"

namespace qv::test {

std::string print_expr(const Expr& expr);
std::string print_stmt(const Stmt& stmt);
// Statements separated by "; ".
std::string print_program(const StmtList& program);

}  // namespace qv::test
