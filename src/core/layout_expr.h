// core/layout_expr.h - the constant expressions of a layout: sizes, counts,
// positions and valid values are integer literals (decimal, 0x hex, 0b,
// 0o, with _ between digits) joined by + - * / % and parentheses, as in
// Kaitai Struct's expression language.
//
// Facts relied on: Kaitai divides integers rounding down and takes the
// remainder with the divisor's sign (its generated parsers call floor and
// a positive modulo), so -7 / 2 is -4 and -7 % 3 is 2. Anything that would
// need a value read from the level (a field's name, _root, _parent, a
// method) is not a constant and is refused, never guessed.
#ifndef KADROMIX_CORE_LAYOUT_EXPR_H
#define KADROMIX_CORE_LAYOUT_EXPR_H

#include <cstdint>
#include <string>

enum class ExprStatus : unsigned char {
    Constant,     // *value holds it
    NotConstant,  // names something read from the level, or uses what the subset lacks
    Malformed,    // not an expression; *why says how
    OutOfRange    // overflows 64 bits, divides by zero; *why says how
};

ExprStatus evaluateConstant(const std::string &text, std::int64_t *value, std::string *why);

// An integer literal alone (an enum's key): decimal with an optional minus,
// 0x, 0b or 0o.
bool parseIntegerLiteral(const std::string &text, std::int64_t *value);

#endif
