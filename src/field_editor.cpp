// field_editor.cpp - the menus of --edit: the fields under a path, nine
// entries a page; a field's new value through the ranged prompts, an enum
// field's through a menu of its names, text and raw bytes through a line.
//
// Facts relied on: the layout walk gives the leaf fields in file order, and
// the fields inside one record or array come one after the other, so the
// entries of a menu are the runs of fields that share the path's next part.
// A menu is listed by walking the layout again, so nothing is held in
// proportion to the number of fields. The prompts read words through the
// same standard input as the keys (platform.h); a word they reject reports
// the value they were pre-set to when it was no number at all (the smaller
// of min - 1 and -1), which here goes back to the menu, while a number out
// of range is asked for again.
#include "field_editor.h"

#include "core/layout_fields.h"
#include "core/layout_walk.h"
#include "core/shown_name.h"
#include "core/vehicle_names.h"
#include "kadromix.h"
#include "platform.h"

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t PAGE_ENTRIES = 9;
constexpr std::size_t SHOWN_VALUE_MAX = 48;  // characters of a value in a menu line

struct Editor {
    const Layout *layout;
    unsigned char *bytes;
    std::string levelName;
};

// ---- Keys ----------------------------------------------------------------------------

// A key of a menu with `entries` entries on its page: '1'.. for them, '0'
// for the next page when there is one, Esc (and the end of input) to go
// back; every other key is ignored, as the section menu ignores it.
// Returns the digit, or -1 for Esc.
int readEntryKey(std::size_t entries, bool paged)
{
    for (;;) {
        const int key = readMenuChoice('0', '9');
        if (key == KEY_ESC) {
            return -1;
        }
        const int digit = key - '0';
        if ((digit == 0 && paged) || (digit >= 1 && static_cast<std::size_t>(digit) <= entries)) {
            printf("%d\n", digit);
            return digit;
        }
    }
}

// One line of standard input without its line break; false at the end of
// input before anything came. A line that starts with Esc is one too,
// which the callers take for going back.
bool readLine(std::string *line)
{
    line->clear();
    fflush(stdout);
    int c = readInputByte();
    if (c == EOF) {
        return false;
    }
    while (c != EOF && c != '\n') {
        line->push_back(static_cast<char>(c));
        c = readInputByte();
    }
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return true;
}

// ---- What a menu lists -----------------------------------------------------------------

struct Entry {
    std::string key;     // the path of the field, or of the record or array holding fields
    bool leaf;
    FieldPlace place;    // a leaf's
    std::uint64_t leaves;  // fields inside
    bool array;          // what it holds are elements: key[0], key[1], ...
    std::string firstIndex;
    std::string lastIndex;
};

// The key of the child of `prefix` that `path` lies in: the next id
// ("units[0]" + ".hp") or index ("units" + "[0]"); false when path is not
// inside prefix.
bool childKey(const std::string &prefix, const std::string &path, std::string *key)
{
    std::size_t at = 0;
    if (!prefix.empty()) {
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
            (path[prefix.size()] != '.' && path[prefix.size()] != '[')) {
            return false;
        }
        at = prefix.size();
    }
    std::size_t end = at;
    if (path[at] == '[') {
        end = path.find(']', at);
        end = end == std::string::npos ? path.size() : end + 1;
    } else {
        if (path[at] == '.') {
            ++end;
        }
        while (end < path.size() && path[end] != '.' && path[end] != '[') {
            ++end;
        }
    }
    key->assign(path, 0, end);
    return true;
}

// The index of an element path "units[3]..." right after `key`, or "".
std::string indexAfter(const std::string &key, const std::string &path)
{
    if (path.size() <= key.size() || path[key.size()] != '[') {
        return std::string();
    }
    const std::size_t close = path.find(']', key.size());
    return path.substr(key.size() + 1, close == std::string::npos ? std::string::npos : close - key.size() - 1);
}

// The entries of page `page` of the menu of `prefix`, and how many there are.
void listEntries(const Editor &editor, const std::string &prefix, std::size_t page, std::vector<Entry> *shown,
                 std::size_t *count)
{
    shown->clear();
    *count = 0;
    const std::size_t first = page * PAGE_ENTRIES;
    LayoutWalk walk;
    FieldPlace place;
    std::string key;
    std::string previous;
    bool any = false;
    startLayoutWalk(*editor.layout, true, &walk);
    while (nextLayoutField(&walk, &place)) {
        if (!childKey(prefix, walk.path, &key)) {
            continue;
        }
        if (!any || key != previous) {
            any = true;
            previous = key;
            ++*count;
            if (*count - 1 >= first && *count - 1 < first + PAGE_ENTRIES) {
                Entry entry;
                entry.key = key;
                entry.leaf = key == walk.path;
                entry.place = place;
                entry.leaves = 0;
                entry.firstIndex = indexAfter(key, walk.path);
                entry.array = !entry.firstIndex.empty();
                shown->push_back(entry);
            }
        }
        if (*count - 1 >= first && *count - 1 < first + PAGE_ENTRIES) {
            Entry &entry = shown->back();
            ++entry.leaves;
            if (entry.array) {
                entry.lastIndex = indexAfter(key, walk.path);
            }
        }
    }
}

// How a menu names an entry: the last id of its key, with its index.
std::string entryLabel(const std::string &key)
{
    std::size_t start = key.size();
    while (start > 0 && key[start - 1] != '.') {
        --start;
    }
    return key.substr(start);
}

// ---- Values --------------------------------------------------------------------------

bool isVehicleEnum(const LayoutEnum &e)
{
    if (e.entries.size() != VEHICLE_CODE_COUNT) {
        return false;
    }
    for (std::size_t code = 0; code < VEHICLE_CODE_COUNT; ++code) {
        if (e.entries[code].first != static_cast<std::int64_t>(code) || e.entries[code].second != vehicleIdentifier(code)) {
            return false;
        }
    }
    return true;
}

const LayoutEnum *enumOf(const Editor &editor, const FieldPlace &place)
{
    const std::uint32_t index = place.attribute->enumIndex;
    return index == LAYOUT_NO_ENUM ? nullptr : &editor.layout->enums[index];
}

// A field's value as the menus show it: an enum's name (a vehicle's by the
// vehicle type names), else the record's value; shortened when long.
std::string shownValue(const Editor &editor, const FieldPlace &place, const FieldRecord &record)
{
    std::string value = record.value;
    const LayoutEnum *e = enumOf(editor, place);
    if (e != nullptr && isVehicleEnum(*e)) {
        const FieldNumber number = readFieldNumber(place, editor.bytes);
        value = std::string(getCarType(number.bits <= 0xFFFFFFFFu ? static_cast<unsigned>(number.bits) : 0xFFFFFFFFu)) +
                " (" + record.raw + ")";
    } else if (e != nullptr && record.value != record.raw) {
        value += " (" + record.raw + ")";
    }
    if (value.size() > SHOWN_VALUE_MAX) {
        std::size_t cut = SHOWN_VALUE_MAX - 3;
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
            --cut;  // not inside a UTF-8 character
        }
        value.resize(cut);
        value += "...";
    }
    return value;
}

// "units[0].hp = 17979 (u2le, 2 bytes at 10, section 2 at 2)"
std::string fieldHeading(const Editor &editor, const FieldPlace &place, const std::string &path)
{
    FieldRecord r;
    describeField(*editor.layout, place, path, editor.bytes, &r);
    std::string where = r.sizeInBits ? std::to_string(r.size) + (r.size == 1 ? " bit at " : " bits at ") +
                                           std::to_string(r.offset) + " bit " + std::to_string(r.bit)
                                     : std::to_string(r.size) + (r.size == 1 ? " byte at " : " bytes at ") +
                                           std::to_string(r.offset);
    where += r.section < LEVEL_SECTION_COUNT
                 ? ", section " + std::to_string(r.section + 1) + " at " + std::to_string(r.offsetInSection)
                 : std::string(", past the level");
    std::string kind = r.type + (r.encoding.empty() ? std::string() : " " + r.encoding);
    if (!r.enumName.empty()) {
        kind += ", " + r.enumName;
    }
    if (!r.valid.empty()) {
        kind += ", valid " + r.valid;
    }
    return path + " = " + shownValue(editor, place, r) + " (" + kind + ", " + where + ")";
}

// Writes `text` into the field if the layout takes it; else says why.
bool takeValue(const Editor &editor, const FieldPlace &place, const std::string &path, const std::string &text)
{
    FieldEdit edit;
    std::string why;
    if (!parseFieldValue(*editor.layout, place, path, text, &edit, &why)) {
        printf("\n%s\n", why.c_str());
        return false;
    }
    writeFieldEdit(editor.bytes, edit);
    return true;
}

std::int32_t integerPreset(std::int32_t min)
{
    const std::int64_t below = static_cast<std::int64_t>(min) - 1;
    return below >= 0 ? -1 : below < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(below);
}

WideNumber wideOf(bool isSigned, std::int64_t signedValue, std::uint64_t unsignedValue)
{
    if (!isSigned) {
        return WideNumber{false, unsignedValue};
    }
    if (signedValue >= 0) {
        return WideNumber{false, static_cast<std::uint64_t>(signedValue)};
    }
    return WideNumber{true, static_cast<std::uint64_t>(-(signedValue + 1)) + 1};
}

std::string wideText(const WideNumber &n)
{
    return (n.negative && n.magnitude != 0 ? "-" : "") + std::to_string(n.magnitude);
}

// A whole number through the prompt that holds the field's range: the
// 32-bit one where it fits, the wide one beyond. Asked again for a number
// out of range (or one valid refuses); back at a word that is no number.
void editNumber(const Editor &editor, const FieldPlace &place, const std::string &path)
{
    const FieldRange range = fieldRange(place);
    const bool narrow = range.isSigned ? range.minSigned >= INT32_MIN && range.maxSigned <= INT32_MAX
                                       : range.maxUnsigned <= static_cast<std::uint64_t>(INT32_MAX);
    for (;;) {
        std::string text;
        if (narrow) {
            const auto min = static_cast<std::int32_t>(range.isSigned ? range.minSigned
                                                                       : static_cast<std::int64_t>(range.minUnsigned));
            const auto max = static_cast<std::int32_t>(range.isSigned ? range.maxSigned
                                                                       : static_cast<std::int64_t>(range.maxUnsigned));
            std::int32_t value = 0;
            if (getUsrUValue(min, max, &value) == 0) {
                if (value == integerPreset(min)) {
                    return;
                }
                continue;
            }
            text = std::to_string(value);
        } else {
            const WideNumber min = wideOf(range.isSigned, range.minSigned, range.minUnsigned);
            const WideNumber max = wideOf(range.isSigned, range.maxSigned, range.maxUnsigned);
            WideNumber value{false, 0};
            if (getUsrWideValue(min, max, &value) == 0) {
                const WideNumber preset = min.negative && min.magnitude != 0 ? WideNumber{true, min.magnitude + 1}
                                                                              : WideNumber{true, 1};
                if (value.negative == preset.negative && value.magnitude == preset.magnitude) {
                    return;
                }
                continue;
            }
            text = wideText(value);
        }
        if (takeValue(editor, place, path, text)) {
            return;
        }
    }
}

// A real through the real prompt: f4 with the described one, f8 with its
// 64-bit kin, so that no digit of a double is lost to a float.
void editReal(const Editor &editor, const FieldPlace &place, const std::string &path)
{
    const FieldRange range = fieldRange(place);
    const bool single = place.attribute->width == 4;
    for (;;) {
        char text[64];
        if (single) {
            const auto min = static_cast<float>(range.minReal);
            const auto max = static_cast<float>(range.maxReal);
            float preset = min - 1.0f;
            preset = preset > -1.0f ? -1.0f : preset;
            float value = 0;
            if (getUsrFValue(min, max, &value) == 0) {
                if (value == preset) {
                    return;
                }
                continue;
            }
            snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
        } else {
            double preset = range.minReal - 1.0;
            preset = preset > -1.0 ? -1.0 : preset;
            double value = 0;
            if (getUsrDValue(range.minReal, range.maxReal, &value) == 0) {
                if (value == preset) {
                    return;
                }
                continue;
            }
            snprintf(text, sizeof text, "%.17g", value);
        }
        if (takeValue(editor, place, path, text)) {
            return;
        }
    }
}

// Text and raw bytes: one line, escapes as the records show them. Asked
// again for one the field cannot take; back at Esc or the end of input.
void editLine(const Editor &editor, const FieldPlace &place, const std::string &path)
{
    for (;;) {
        printf("Enter new value (%s; Esc and Enter keep it):", fieldAllowedWords(*editor.layout, place).c_str());
        std::string line;
        if (!readLine(&line) || (!line.empty() && line[0] == KEY_ESC)) {
            printf("\n");
            return;
        }
        if (takeValue(editor, place, path, line)) {
            printf("\nValue \"%s\" accepted.\n", line.c_str());
            return;
        }
    }
}

std::string enumEntryName(const LayoutEnum &e, bool vehicles, std::size_t k)
{
    if (vehicles) {
        return getCarType(static_cast<unsigned>(e.entries[k].first));
    }
    return e.entries[k].second;
}

// An enum field: its names as a menu, and a last entry for a number that
// has none.
void editEnum(const Editor &editor, const FieldPlace &place, const std::string &path, const LayoutEnum &e)
{
    const bool vehicles = isVehicleEnum(e);
    const std::size_t count = e.entries.size() + 1;
    const std::size_t pages = (count + PAGE_ENTRIES - 1) / PAGE_ENTRIES;
    std::size_t page = 0;
    for (;;) {
        printf("\n\n%s\n", fieldHeading(editor, place, path).c_str());
        const std::size_t first = page * PAGE_ENTRIES;
        const std::size_t shown = std::min(PAGE_ENTRIES, count - first);
        for (std::size_t k = 0; k < shown; ++k) {
            const std::size_t index = first + k;
            if (index < e.entries.size()) {
                printf("%zu - %s (%" PRId64 ")\n", k + 1, enumEntryName(e, vehicles, index).c_str(),
                       e.entries[index].first);
            } else {
                printf("%zu - another number\n", k + 1);
            }
        }
        if (pages > 1) {
            printf("0 - more (page %zu of %zu)\n", page + 1, pages);
        }
        printf("Esc - %s\n", "Back");
        printf("\nSelect a value:");
        const int digit = readEntryKey(shown, pages > 1);
        if (digit < 0) {
            return;
        }
        if (digit == 0) {
            page = (page + 1) % pages;
            continue;
        }
        const std::size_t index = first + static_cast<std::size_t>(digit) - 1;
        if (index == e.entries.size()) {
            editNumber(editor, place, path);
            return;
        }
        if (takeValue(editor, place, path, std::to_string(e.entries[index].first))) {
            printf("\nValue %s accepted.\n", enumEntryName(e, vehicles, index).c_str());
            return;
        }
    }
}

void editField(const Editor &editor, const FieldPlace &place, const std::string &path)
{
    const LayoutEnum *e = enumOf(editor, place);
    if (e == nullptr) {
        printf("\n%s\n", fieldHeading(editor, place, path).c_str());  // an enum's menu has it at its top
    }
    switch (place.attribute->kind) {
    case FieldKind::Unsigned:
    case FieldKind::Signed:
    case FieldKind::Bits:
        if (e != nullptr) {
            editEnum(editor, place, path, *e);
        } else {
            editNumber(editor, place, path);
        }
        return;
    case FieldKind::Flag: editNumber(editor, place, path); return;
    case FieldKind::Real: editReal(editor, place, path); return;
    case FieldKind::Text:
    case FieldKind::TextZ:
    case FieldKind::Bytes: editLine(editor, place, path); return;
    case FieldKind::Contents: printf("\nContents are fixed bytes: they are not edited.\n"); return;
    case FieldKind::Record: return;
    }
}

// ---- Menus ---------------------------------------------------------------------------

// The menu of the fields under `prefix` ("" for the whole layout), until Esc.
void runMenu(const Editor &editor, const std::string &prefix)
{
    std::size_t page = 0;
    std::vector<Entry> entries;
    for (;;) {
        std::size_t count = 0;
        listEntries(editor, prefix, page, &entries, &count);
        const std::size_t pages = (count + PAGE_ENTRIES - 1) / PAGE_ENTRIES;
        printf("\n\nFields of %s:\n", prefix.empty() ? shownName(editor.levelName).c_str() : prefix.c_str());
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const Entry &entry = entries[k];
            std::string line = entryLabel(entry.key);
            if (entry.leaf) {
                FieldRecord record;
                describeField(*editor.layout, entry.place, entry.key, editor.bytes, &record);
                line += " = " + shownValue(editor, entry.place, record);
            } else if (entry.array) {
                line += "[" + entry.firstIndex + ".." + entry.lastIndex + "]";
            } else {
                line += " (" + std::to_string(entry.leaves) + (entry.leaves == 1 ? " field)" : " fields)");
            }
            printf("%zu - %s\n", k + 1, line.c_str());
        }
        if (pages > 1) {
            printf("0 - more (page %zu of %zu)\n", page + 1, pages);
        }
        printf("Esc - %s\n", prefix.empty() ? "Exit" : "Back");
        printf("\nSelect a field:");
        const int digit = readEntryKey(entries.size(), pages > 1);
        if (digit < 0) {
            return;
        }
        if (digit == 0) {
            page = (page + 1) % pages;
            continue;
        }
        const Entry &chosen = entries[static_cast<std::size_t>(digit) - 1];
        if (chosen.leaf) {
            editField(editor, chosen.place, chosen.key);
        } else {
            runMenu(editor, chosen.key);
        }
    }
}

}  // namespace

void editLevelFields(const Layout &layout, unsigned char *bytes, const std::string &levelName)
{
    const Editor editor{&layout, bytes, levelName};
    runMenu(editor, std::string());
}
