// field_editor.h - the interactive field editor of --edit: a level's fields
// as a layout describes them, in numbered single-key menus in the manner of
// the section menu (records and arrays open menus of their own, nine
// entries a page), each value read with the ranged value prompts
// (kadromix.h), enum fields chosen by name (vehicles by their names).
//
// Facts relied on: keys come from the platform layer as the dialogue reads
// them (one byte a key when piped, end of input counting as Esc); values
// are checked and written by core/layout_fields.h, so a value the editor
// takes is one --set would take. The editor changes the bytes it is given
// and nothing else; whether they are written is its caller's.
#ifndef KADROMIX_FIELD_EDITOR_H
#define KADROMIX_FIELD_EDITOR_H

#include "core/layout.h"

#include <string>

// Runs the menus on `bytes` (the level file as the layout reads it) until
// Esc at the top, or the end of input.
void editLevelFields(const Layout &layout, unsigned char *bytes, const std::string &levelName);

#endif
