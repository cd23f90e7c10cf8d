// core/vehicle_names.cpp - the vehicle type names and the identifiers a
// layout's enum gives them.
//
// Facts relied on: the table is indexed by the code stored in a level.
#include "core/vehicle_names.h"

#include <algorithm>
#include <cstring>
#include <string>

// Maps vehicle codes to display names through one table and derives enum identifiers and a
// layout's text from it. The code is the index, so the order of entries is part of the data, and
// repeated names are told apart only when identifiers are made. vehicleLayoutText calls
// vehicleIdentifier once per code, so a changed name reaches the generated layout as well.
const char *const vehicleNames[VEHICLE_CODE_COUNT] = {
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

const char *vehicleName(unsigned long long code)
{
    // The wide parameter lets a large value be compared whole, before it is used as an index.
    return code < VEHICLE_CODE_COUNT ? vehicleNames[code] : "unknown";
}

std::string vehicleIdentifier(std::size_t code)
{
    // Indexes without a check, so the code must be below VEHICLE_CODE_COUNT.
    std::string id = vehicleNames[code];
    std::replace(id.begin(), id.end(), ' ', '_');
    for (std::size_t other = 0; other < VEHICLE_CODE_COUNT; ++other) {
        // The code itself is skipped, as its name would always match. Codes 5 and 6 share "train
        // head" and become train_head_5 and train_head_6, while code 2 stays army_car.
        if (other != code && strcmp(vehicleNames[other], vehicleNames[code]) == 0) {
            return id + "_" + std::to_string(code);
        }
    }
    return id;
}

std::string vehicleLayoutText()
{
    std::string text =
        "# layouts/vehicle.ksy - the vehicle type names of Syndicate levels as an enum,\n"
        "# written by the build from kadromix's own table (tools/make_vehicle_layout).\n"
        "# kadromix knows `enum: vehicle` without it; a layout meant for Kaitai's own\n"
        "# tools as well imports this file and names the enum `vehicle::vehicle`.\n"
        "meta:\n"
        "  id: vehicle\n"
        "enums:\n"
        "  vehicle:\n";
    for (std::size_t code = 0; code < VEHICLE_CODE_COUNT; ++code) {
        // The four spaces nest each entry under the enum's name in the YAML, as in "    2:
        // army_car".
        text += "    " + std::to_string(code) + ": " + vehicleIdentifier(code) + "\n";
    }
    return text;
}
