// core/vehicle_names.h - the vehicle type names of a level: a constant table
// of the codes the game defines, shared by getCarType, the layouts' built-in
// `vehicle` enum and the generated layouts/vehicle.ksy, so that the names are
// written once.
//
// Facts relied on: codes 0..17 are defined and several share one name; a
// layout's enum needs one identifier per code, so a shared name gets its
// code appended there ("invalid_0", "invalid_1"); every other code is
// "unknown" to the tool and has no identifier.
#ifndef KADROMIX_CORE_VEHICLE_NAMES_H
#define KADROMIX_CORE_VEHICLE_NAMES_H

#include <cstddef>
#include <string>

constexpr std::size_t VEHICLE_CODE_COUNT = 18;

// The display name of code 0..VEHICLE_CODE_COUNT-1 ("army car").
extern const char *const vehicleNames[VEHICLE_CODE_COUNT];

// The name of any code: the table's, or "unknown" past it.
const char *vehicleName(unsigned long long code);

// The enum identifier of code 0..VEHICLE_CODE_COUNT-1 ("army_car",
// "train_head_5"): the name with spaces as underscores, and the code
// appended where another code has the same name.
std::string vehicleIdentifier(std::size_t code);

// layouts/vehicle.ksy as the build writes it: a layout with meta id
// `vehicle` and one enum `vehicle` (used as `vehicle::vehicle` by a layout
// that imports it).
std::string vehicleLayoutText();

#endif
