// core/path.h - paths as strings: where the root ends, the file name, the
// folder, the stem, and two parts joined, under the rules of one system or
// the other. Pure functions with the system's rules as a parameter, so that
// the command line (which asks the platform layer which rules it runs
// under), the tests of either system's rules and the web page all take them
// from one place.
//
// Facts relied on: POSIX separates names with '/' only, and a run of them at
// the start is the root. Windows takes '\' and '/' alike; its roots are a
// drive ("C:", the current folder of that drive, or "C:\"), a lone
// separator (the current drive's root), a UNC share ("\\server\share\"),
// and the literal forms "\\?\..." and "\\.\..." (a drive, "UNC\server\share"
// or a device or volume name after the prefix), in which '/' is an ordinary
// character and only '\' separates. No I/O here: nothing is looked up on a
// disk.
#ifndef KADROMIX_CORE_PATH_H
#define KADROMIX_CORE_PATH_H

#include <cstddef>
#include <string>

enum class PathStyle { Posix, Windows };

// Is path[at] a separator in that path? (In a Windows literal path, '\' only.)
bool isPathSeparatorAt(const std::string &path, std::size_t at, PathStyle style);

// The separator the system writes between two names.
char pathSeparator(PathStyle style);

// How many leading characters of the path are its root ("/", "C:\", "C:",
// "\", "\\server\share\", "\\?\C:\"): 0 for a relative path.
std::size_t pathRootLength(const std::string &path, PathStyle style);

// Where the last name of the path starts: just past the last separator, or
// past the root when no separator follows it. A path ending in a separator
// has an empty last name.
std::size_t fileNameStart(const std::string &path, PathStyle style);

// The last name: "a/b/GAME01.DAT" gives "GAME01.DAT", on Windows
// "C:GAME01.DAT" gives "GAME01.DAT" too; "a/" gives "".
std::string fileNameOf(const std::string &path, PathStyle style);

// The folder the last name is in: the path up to the separators before that
// name, its root kept whole ("/x" gives "/", "C:\x" gives "C:\", "C:x" gives
// "C:"), or "." when there is neither a root nor a separator.
std::string folderOf(const std::string &path, PathStyle style);

// A file name without its last extension ("GAME01.DAT" gives "GAME01",
// "a.b.c" gives "a.b"); a leading dot starts no extension (".hidden" stays).
std::string fileStem(const std::string &name);

// The stem of the path's last name ("lv/GAME01.DAT" gives "GAME01"): the
// folder a level gets when several are exported at once.
std::string pathStem(const std::string &path, PathStyle style);

// The path with the last extension of its last name replaced by
// `extension` ("mods/MOD.DAT" and ".bps" give "mods/MOD.bps"; the folders'
// dots are left alone).
std::string withExtension(const std::string &path, const std::string &extension, PathStyle style);

// `name` inside `folder`, with one separator between them unless the folder
// ends in one or is a drive alone ("C:" + "x" is "C:x", the current folder
// of drive C); an empty folder is the current one and gives `name`.
std::string joinPath(const std::string &folder, const std::string &name, PathStyle style);

#endif
