// vehicle_names.cpp - the display names of the vehicle type codes a level
// stores.
//
// Facts relied on: the game defines codes 0 to 17; several codes share one
// name, and every other code is "unknown".
#include "kadromix.h"

#include <iterator>

// Indexed by the vehicle code stored in a level; codes past the end are
// vehicles the game never defined.
static const char *const carTypeNames[] = {
    "invalid",
    "invalid",
    "army car",
    "burning army car",
    "damaged army car",
    "train head",
    "train head",
    "burning train head",
    "damaged train head",
    "train section",
    "train section",
    "burning train section",
    "damaged train section",
    "standard black car",
    "standard black car",
    "burning black car",
    "damaged black car",
    "on signal fire car",
};
static_assert(std::size(carTypeNames) == 18, "one name for each vehicle code 0..17");

const char *getCarType(unsigned int code)
{
    return code < std::size(carTypeNames) ? carTypeNames[code] : "unknown";
}
