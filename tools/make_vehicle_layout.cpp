// make_vehicle_layout.cpp - writes layouts/vehicle.ksy, the vehicle type
// names as a Kaitai Struct enum, from the tool's own table, so that the
// layout a modder imports and the names kadromix shows are one list. The
// unit tests hold the committed file equal to what this writes.
#include "core/vehicle_names.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] == '-') {
        fprintf(stderr, "Usage: make_vehicle_layout FILE\nWrites the vehicle enum layout (layouts/vehicle.ksy) to FILE.\n");
        return 2;
    }
    const std::string text = vehicleLayoutText();
    FILE *out = fopen(argv[1], "wb");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
    if (fclose(out) != 0 || !written) {
        fprintf(stderr, "make_vehicle_layout: cannot write %s\n", argv[1]);
        remove(argv[1]);
        return 1;
    }
    return 0;
}
