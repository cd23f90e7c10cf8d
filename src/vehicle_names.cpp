// vehicle_names.cpp - the display names of the vehicle type codes a level
// stores, as the level tool's interface names them.
//
// Facts relied on: the names live once, in core/vehicle_names, which the
// layouts' built-in `vehicle` enum reads too; every code without a name
// there is "unknown".
#include "kadromix.h"

#include "core/vehicle_names.h"

const char *getCarType(unsigned int code)
{
    return vehicleName(code);
}
