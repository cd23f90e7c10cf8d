// fuzz_layout_check.h - what the layout fuzz targets check of any layout the
// reader accepts: every field is placed inside the layout's extent, and a
// field given back the value it shows is written unchanged. A violation
// aborts, so libFuzzer keeps the input.
#ifndef KADROMIX_FUZZ_LAYOUT_CHECK_H
#define KADROMIX_FUZZ_LAYOUT_CHECK_H

#include "core/layout.h"
#include "core/layout_fields.h"
#include "core/layout_walk.h"
#include "core/level_layout.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

inline void checkAcceptedLayout(const Layout &layout)
{
    // Larger layouts are read as well; only the check of their values is
    // skipped, to keep each run short.
    if (layout.extent > (std::uint64_t{1} << 20)) {
        return;
    }
    const std::size_t size = layout.extent > LEVEL_FILE_SIZE ? static_cast<std::size_t>(layout.extent) : LEVEL_FILE_SIZE;
    std::vector<unsigned char> file(size);
    for (std::size_t k = 0; k < size; ++k) {
        file[k] = static_cast<unsigned char>((k * 37 + (k >> 7)) & 0xFF);
    }
    if (!layoutFitRefusal(layout, size).empty()) {
        abort();
    }
    LayoutWalk walk;
    FieldPlace place;
    FieldRecord record;
    FieldRecord again;
    FieldEdit edit;
    startLayoutWalk(layout, true, &walk);
    std::size_t fields = 0;
    while (fields++ < 2000 && nextLayoutField(&walk, &place)) {
        const LayoutAttribute &a = *place.attribute;
        const bool bits = a.kind == FieldKind::Bits || a.kind == FieldKind::Flag;
        const std::uint64_t end = bits ? place.offset + (place.bit + place.size + 7) / 8 : place.offset + place.size;
        if (end > layout.extent || (bits && place.bit > 7)) {
            abort();
        }
        describeField(layout, place, walk.path, file.data(), &record);
        std::string why;
        const bool parsed = parseFieldValue(layout, place, walk.path, record.value, &edit, &why);
        const bool mayRefuse = record.flagged || a.kind == FieldKind::Contents || a.kind == FieldKind::TextZ ||
                               (a.kind == FieldKind::Real && record.form == ValueForm::Text);
        if (!parsed) {
            if (!mayRefuse) {
                abort();
            }
            continue;
        }
        if (a.kind != FieldKind::TextZ && fieldEditChanges(file.data(), edit)) {
            abort();
        }
        std::vector<unsigned char> copy = file;
        writeFieldEdit(copy.data(), edit);
        describeField(layout, place, walk.path, copy.data(), &again);
        if (again.value != record.value) {
            abort();
        }
    }
    if (walk.refusedAt != nullptr) {
        abort();  // readLayout walked the same layout without a refusal
    }
}

#endif
