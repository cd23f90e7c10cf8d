// layout_file.h - layout files (.ksy) from the disk: YAML read with libyaml
// into the layout tree the core reads (core/layout_tree.h), imported
// layouts read from beside the file that imports them.
//
// Facts relied on: a layout file is at most LAYOUT_FILE_MAX bytes, one YAML
// document, in UTF-8 (or UTF-16 with a byte-order mark, as libyaml reads
// it). Aliases and explicit tags are refused: a layout needs neither, and an
// alias could multiply a small file into a huge tree.
#ifndef KADROMIX_LAYOUT_FILE_H
#define KADROMIX_LAYOUT_FILE_H

#include "core/layout.h"
#include "core/layout_tree.h"

#include <cstddef>
#include <string>

// YAML text to a layout tree named `name` (no I/O: the fuzz target and the
// tests call it on buffers).
bool layoutTreeFromYaml(const char *text, std::size_t size, const std::string &name, LayoutTree *tree,
                        LayoutProblem *problem);

// Reads the layout file at `path` (named so in messages) into a tree.
bool readLayoutTreeFile(const std::string &path, LayoutTree *tree, LayoutProblem *problem);

// Reads the layout file at `path` and every layout it imports into *layout.
bool readLayoutFile(const std::string &path, Layout *layout, LayoutProblem *problem);

#endif
