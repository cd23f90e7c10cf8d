// Vehicle type names: every code the game defines, and what lies past them.
#include "kadromix.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct VehicleCase {
    const char *name;
    unsigned int code;
    const char *type;
};

// Cases show by name in listings and failure messages, not as raw bytes.
void PrintTo(const VehicleCase &c, std::ostream *os) { *os << c.name; }

class CarType : public testing::TestWithParam<VehicleCase> {};

TEST_P(CarType, NamesTheCode)
{
    EXPECT_STREQ(getCarType(GetParam().code), GetParam().type);
}

// The whole table, so a shifted or swapped entry shows.
INSTANTIATE_TEST_SUITE_P(
    Codes, CarType,
    testing::ValuesIn(std::vector<VehicleCase>{
        {"Code0", 0, "invalid"},
        {"Code1", 1, "invalid"},
        {"Code2", 2, "army car"},
        {"Code3", 3, "burning army car"},
        {"Code4", 4, "damaged army car"},
        {"Code5", 5, "train head"},
        {"Code6", 6, "train head"},
        {"Code7", 7, "burning train head"},
        {"Code8", 8, "damaged train head"},
        {"Code9", 9, "train section"},
        {"Code10", 10, "train section"},
        {"Code11", 11, "burning train section"},
        {"Code12", 12, "damaged train section"},
        {"Code13", 13, "standard black car"},
        {"Code14", 14, "standard black car"},
        {"Code15", 15, "burning black car"},
        {"Code16", 16, "damaged black car"},
        {"Code17", 17, "on signal fire car"},
        {"FirstPastTable", 18, "unknown"},
        {"ByteMax", 255, "unknown"},
        {"UnsignedMax", UINT_MAX, "unknown"},
    }),
    CaseName());

// Callers hold codes in signed variables; a negative one arrives as a huge
// unsigned code and must not index before the table.
TEST(CarTypeSigned, NegativeCodeIsUnknown)
{
    const int codes[] = {-1, -18, INT_MIN};
    for (const int code : codes) {
        EXPECT_STREQ(getCarType(static_cast<unsigned int>(code)), "unknown") << "code " << code;
    }
}

}  // namespace
