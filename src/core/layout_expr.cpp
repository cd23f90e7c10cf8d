// core/layout_expr.cpp - constant expressions by recursive descent.
//
// Facts relied on: parentheses deeper than 200 are refused, so the
// recursion is bounded; the compilers this builds with (GCC, clang,
// Emscripten's clang) have the checked __builtin_*_overflow arithmetic.
#include "core/layout_expr.h"

#include <cctype>
#include <cstdint>
#include <string>

namespace {

// Integer expressions are computed while they are parsed, with no tree in between. readSum calls
// readProduct, which calls readPrimary, and that goes back to readSum for parentheses, so the call
// order is the operator precedence. All share one cursor and one status; the first failure is
// recorded there and false ends each caller in turn. evaluateConstant takes whole expressions,
// while parseIntegerLiteral uses only the literal reader.
struct Expr {
    const std::string *text;
    std::size_t at;
    // Minus signs and parentheses now open, counted together.
    std::size_t depth;
    std::string why;
    ExprStatus status;
};

void skipBlanks(Expr *e)
{
    while (e->at < e->text->size() && ((*e->text)[e->at] == ' ' || (*e->text)[e->at] == '\t')) {
        ++e->at;
    }
}

bool failWith(Expr *e, ExprStatus status, const std::string &why)
{
    // Only the first failure is kept, so a later one cannot replace the more exact reason.
    if (e->status == ExprStatus::Constant) {
        e->status = status;
        e->why = why;
    }
    return false;
}

int digitValue(char c, int base)
{
    // 99 is below no base used here, so a character that is no digit at all gives -1, just as 9
    // does in base 8.
    int value = 99;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
}

bool isWordChar(char c)
{
    // The cast matters: isalnum is undefined for a negative char, which a byte above 0x7F can be.
    return isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// A literal starting at e->at: digits with an optional base prefix.
bool readLiteral(Expr *e, std::int64_t *value)
{
    const std::string &t = *e->text;
    const std::size_t start = e->at;
    int base = 10;
    // A lone 0 has nothing after it and stays decimal.
    if (t[e->at] == '0' && e->at + 1 < t.size()) {
        const char p = t[e->at + 1];
        if (p == 'x' || p == 'X') {
            base = 16;
        } else if (p == 'b' || p == 'B') {
            base = 2;
        } else if (p == 'o' || p == 'O') {
            base = 8;
        }
        if (base != 10) {
            e->at += 2;
        }
    }
    std::uint64_t number = 0;
    std::size_t digits = 0;
    bool lastUnderscore = false;
    // Takes every word character, so 12ab is refused as a whole instead of stopping after 12.
    while (e->at < t.size() && isWordChar(t[e->at])) {
        const char c = t[e->at];
        if (c == '_') {
            // An underscore may stand only between digits: 1_000 passes, while 1__0 and 0x_1 fail
            // here and 5_ fails after the loop.
            if (digits == 0 || lastUnderscore) {
                return failWith(e, ExprStatus::Malformed, "not a number: " + t.substr(start));
            }
            lastUnderscore = true;
            ++e->at;
            continue;
        }
        const int d = digitValue(c, base);
        if (d < 0) {
            return failWith(e, ExprStatus::Malformed, "not a number: " + t.substr(start, e->at - start + 1));
        }
        // Tested before multiplying, so the sum below stays within INT64_MAX. In base 10,
        // 922337203685477580 may be followed by 7, since (max - 7) / 10 is that same number; for 8
        // the limit is one lower and the literal is refused.
        if (number > (0x7FFFFFFFFFFFFFFFull - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
            return failWith(e, ExprStatus::OutOfRange, "too large: " + t.substr(start));
        }
        number = number * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        ++digits;
        lastUnderscore = false;
        ++e->at;
    }
    // Also catches a prefix with no digits, such as 0x.
    if (digits == 0 || lastUnderscore) {
        return failWith(e, ExprStatus::Malformed, "not a number: " + t.substr(start, e->at - start));
    }
    if (base == 10 && t[start] == '0' && digits > 1) {
        // YAML 1.1 readers take 010 for 8, YAML 1.2 ones for 10.
        return failWith(e, ExprStatus::Malformed, "a number with a leading zero: " + t.substr(start, e->at - start));
    }
    // 1.5 is well formed but outside whole-number constants, hence NotConstant and not Malformed.
    if (e->at < t.size() && t[e->at] == '.') {
        return failWith(e, ExprStatus::NotConstant, "a number that is not whole");
    }
    *value = static_cast<std::int64_t>(number);
    return true;
}

bool readSum(Expr *e, std::int64_t *value);

// A minus applies to the next primary alone, so -2 * 3 is (-2) * 3. The depth is lowered again
// only on success, which is enough because a failure ends the whole evaluation.
bool readPrimary(Expr *e, std::int64_t *value)
{
    skipBlanks(e);
    const std::string &t = *e->text;
    if (e->at >= t.size()) {
        return failWith(e, ExprStatus::Malformed, "an expression ends too soon");
    }
    const char c = t[e->at];
    if (c == '-') {
        if (++e->depth > 200) {
            return failWith(e, ExprStatus::Malformed, "minus signs nested too deeply");
        }
        ++e->at;
        std::int64_t inner = 0;
        if (!readPrimary(e, &inner)) {
            return false;
        }
        --e->depth;
        // No literal is this low, but (-9223372036854775807 - 1) is, and its negation does not fit
        // in 64 bits.
        if (inner == INT64_MIN) {
            return failWith(e, ExprStatus::OutOfRange, "too large");
        }
        *value = -inner;
        return true;
    }
    if (c == '(') {
        if (++e->depth > 200) {
            return failWith(e, ExprStatus::Malformed, "parentheses nested too deeply");
        }
        ++e->at;
        if (!readSum(e, value)) {
            return false;
        }
        skipBlanks(e);
        if (e->at >= t.size() || t[e->at] != ')') {
            return failWith(e, ExprStatus::Malformed, "a '(' is not closed");
        }
        ++e->at;
        --e->depth;
        return true;
    }
    if (c >= '0' && c <= '9') {
        return readLiteral(e, value);
    }
    // Names, strings, lists and the like may be meaningful in a layout but have no constant value,
    // so they are told apart from characters that cannot start an expression.
    if (isWordChar(c) || c == '"' || c == '\'' || c == '[' || c == '.') {
        return failWith(e, ExprStatus::NotConstant, "not a constant");
    }
    return failWith(e, ExprStatus::Malformed, std::string("not an expression: '") + c + "'");
}

// Floor division and the modulo of Kaitai's parsers, with overflow checked.
bool combine(Expr *e, char op, std::int64_t a, std::int64_t b, std::int64_t *out)
{
    // a and b are copies, so out may point at the variable that a came from, as both callers have
    // it.
    switch (op) {
    case '+':
        if (__builtin_add_overflow(a, b, out)) {
            return failWith(e, ExprStatus::OutOfRange, "too large");
        }
        return true;
    case '-':
        if (__builtin_sub_overflow(a, b, out)) {
            return failWith(e, ExprStatus::OutOfRange, "too large");
        }
        return true;
    case '*':
        if (__builtin_mul_overflow(a, b, out)) {
            return failWith(e, ExprStatus::OutOfRange, "too large");
        }
        return true;
    case '/': {
        if (b == 0) {
            return failWith(e, ExprStatus::OutOfRange, "a division by zero");
        }
        // The one quotient that does not fit: it would be INT64_MAX + 1.
        if (a == INT64_MIN && b == -1) {
            return failWith(e, ExprStatus::OutOfRange, "too large");
        }
        std::int64_t q = a / b;
        // C++ division truncates toward zero, so an inexact quotient with operands of unlike sign
        // is lowered by one: -7 / 2 gives -3 and becomes -4.
        if ((a % b != 0) && ((a < 0) != (b < 0))) {
            --q;
        }
        *out = q;
        return true;
    }
    // Only '%' gets here, given the operators the two callers pass.
    default: {
        if (b <= 0) {
            return failWith(e, ExprStatus::OutOfRange, "a modulo by a number that is not above zero");
        }
        std::int64_t r = a % b;
        // The result lies in 0 to b - 1: -7 % 3 is -1 in C++ and becomes 2.
        if (r < 0) {
            r += b;
        }
        *out = r;
        return true;
    }
    }
}

// Folds from left to right into *value, so 20 / 3 * 2 is 6 * 2 = 12.
bool readProduct(Expr *e, std::int64_t *value)
{
    if (!readPrimary(e, value)) {
        return false;
    }
    while (true) {
        skipBlanks(e);
        const std::string &t = *e->text;
        if (e->at >= t.size() || (t[e->at] != '*' && t[e->at] != '/' && t[e->at] != '%')) {
            return true;
        }
        const char op = t[e->at++];
        std::int64_t right = 0;
        if (!readPrimary(e, &right) || !combine(e, op, *value, right, value)) {
            return false;
        }
    }
}

// Each operand is a whole product, so 2 + 3 * 4 is 14; equal ranks go left to right, so 10 - 3 - 2
// is 5.
bool readSum(Expr *e, std::int64_t *value)
{
    if (!readProduct(e, value)) {
        return false;
    }
    while (true) {
        skipBlanks(e);
        const std::string &t = *e->text;
        if (e->at >= t.size() || (t[e->at] != '+' && t[e->at] != '-')) {
            return true;
        }
        const char op = t[e->at++];
        std::int64_t right = 0;
        if (!readProduct(e, &right) || !combine(e, op, *value, right, value)) {
            return false;
        }
    }
}

}  // namespace

// *value is written only on success and *why only on failure; the other is left as it was.
ExprStatus evaluateConstant(const std::string &text, std::int64_t *value, std::string *why)
{
    Expr e{&text, 0, 0, std::string(), ExprStatus::Constant};
    std::int64_t result = 0;
    if (readSum(&e, &result)) {
        skipBlanks(&e);
        // readSum stops at the first character it cannot use, so a result counts only if the text
        // is used up. In 2 3 the leftover 3 makes it not a constant.
        if (e.at == text.size()) {
            *value = result;
            return ExprStatus::Constant;
        }
        const char c = text[e.at];
        if (isWordChar(c) || c == '.' || c == '[' || c == '"' || c == '\'') {
            failWith(&e, ExprStatus::NotConstant, "not a constant");
        } else {
            // Comparisons, ?:, bit operators: all beyond the subset.
            failWith(&e, ExprStatus::NotConstant, std::string("the operator '") + c + "'");
        }
    }
    *why = e.why;
    return e.status;
}

// Stricter than evaluateConstant: one optional '-' directly before a literal, with no blanks, '+'
// or parentheses. So -0x10 gives -16, while --5 and 5 followed by a space give false.
bool parseIntegerLiteral(const std::string &text, std::int64_t *value)
{
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        at = 1;
    }
    if (at >= text.size() || text[at] < '0' || text[at] > '9') {
        return false;
    }
    const std::string digits = text.substr(at);
    // Expr keeps a pointer to digits, so that string has to outlive it.
    Expr e{&digits, 0, 0, std::string(), ExprStatus::Constant};
    std::int64_t magnitude = 0;
    // The magnitude is at most INT64_MAX, so negating it cannot overflow; INT64_MIN itself is
    // refused as too large.
    if (!readLiteral(&e, &magnitude) || e.at != digits.size()) {
        return false;
    }
    *value = negative ? -magnitude : magnitude;
    return true;
}
