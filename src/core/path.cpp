// core/path.cpp - splitting and joining paths under POSIX or Windows rules.
//
// Facts relied on: see core/path.h. A Windows drive letter is an ASCII
// letter; the literal prefix is exactly "\\?\" (the system normalises
// nothing after it), while "\\.\" names a device but is still normalised,
// '/' included.
#include "core/path.h"

namespace {

// Splits and joins paths by character offsets alone. The root is measured first, then the last
// separator is sought backwards from the end without entering the root; folder, file name, stem
// and new extension are all cut at those two offsets. Each public function takes the style as a
// parameter or passes it down, and no state is kept between calls. What counts as a separator is
// decided in isPathSeparatorAt, which looks at the whole path because a literal Windows prefix
// changes the answer for '/'.
bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isLiteralWindowsPath(const std::string &path)
{
    // A path shorter than four characters compares unequal here, so no length test is needed
    // first.
    return path.compare(0, 4, "\\\\?\\") == 0;
}

bool hasDriveAt(const std::string &path, std::size_t at)
{
    return path.size() >= at + 2 && isAsciiLetter(path[at]) && path[at + 1] == ':';
}

bool startsWithNoCase(const std::string &path, std::size_t at, const char *word)
{
    for (std::size_t i = 0; word[i] != '\0'; ++i) {
        if (at + i >= path.size()) {
            return false;
        }
        char c = path[at + i];
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

// Past the name that starts at `at` and the one separator after it, if any.
std::size_t pastName(const std::string &path, std::size_t at, PathStyle style)
{
    // With no separator left the result is path.size(), so a second call from there stays put:
    // "\\srv" gives 5 both times.
    while (at < path.size() && !isPathSeparatorAt(path, at, style)) {
        ++at;
    }
    return at < path.size() ? at + 1 : at;
}

std::size_t windowsRootLength(const std::string &path)
{
    const PathStyle style = PathStyle::Windows;
    const auto separator = [&](std::size_t at) { return at < path.size() && isPathSeparatorAt(path, at, style); };
    // "\\?\" and "\\.\": a drive, UNC\server\share, or a device or volume.
    if (path.size() >= 4 && path[0] == '\\' && path[1] == '\\' && (path[2] == '?' || path[2] == '.') &&
        path[3] == '\\') {
        // The separator at 7 is required so that a device name merely beginning with UNC falls
        // through to the last case. In "\\?\UNC\srv\share\x" the server starts at 8, the share at
        // 12, and the root is 18 characters long.
        if (startsWithNoCase(path, 4, "UNC") && separator(7)) {
            return pastName(path, pastName(path, 8, style), style);
        }
        if (hasDriveAt(path, 4)) {
            return separator(6) ? 7 : 6;
        }
        return pastName(path, 4, style);
    }
    // Tested after the prefixed forms, which also begin with two separators. "\\srv\share\x" has a
    // root of 12: the server starts at 2, the share at 6.
    if (separator(0) && separator(1)) {
        return pastName(path, pastName(path, 2, style), style);
    }
    if (hasDriveAt(path, 0)) {
        return separator(2) ? 3 : 2;
    }
    return separator(0) ? 1 : 0;
}

}  // namespace

// Reads path[at] unchecked, so callers keep `at` below the path's size.
bool isPathSeparatorAt(const std::string &path, std::size_t at, PathStyle style)
{
    const char c = path[at];
    if (style == PathStyle::Posix) {
        return c == '/';
    }
    return c == '\\' || (c == '/' && !isLiteralWindowsPath(path));
}

char pathSeparator(PathStyle style)
{
    return style == PathStyle::Windows ? '\\' : '/';
}

std::size_t pathRootLength(const std::string &path, PathStyle style)
{
    if (style == PathStyle::Windows) {
        return windowsRootLength(path);
    }
    std::size_t length = 0;
    // The whole run counts, so "//a" has a root of 2.
    while (length < path.size() && path[length] == '/') {
        ++length;
    }
    return length;
}

std::size_t fileNameStart(const std::string &path, PathStyle style)
{
    const std::size_t root = pathRootLength(path, style);
    std::size_t start = path.size();
    // Stopping at the root keeps "C:x" from yielding "C:x" as its name: the root is 2, so the name
    // starts at 2 though no separator precedes it.
    while (start > root && !isPathSeparatorAt(path, start - 1, style)) {
        --start;
    }
    return start;
}

std::string fileNameOf(const std::string &path, PathStyle style)
{
    return path.substr(fileNameStart(path, style));
}

std::string folderOf(const std::string &path, PathStyle style)
{
    const std::size_t start = fileNameStart(path, style);
    // A start of 0 means no root and no separator, which includes the empty path.
    if (start == 0) {
        return ".";
    }
    const std::size_t root = pathRootLength(path, style);
    std::size_t end = start;
    // Drops a whole run of separators, so "a//b" gives "a", but stops at the root, so "/x" keeps
    // its "/".
    while (end > root && isPathSeparatorAt(path, end - 1, style)) {
        --end;
    }
    return path.substr(0, end > root ? end : root);
}

std::string fileStem(const std::string &name)
{
    const std::string::size_type dot = name.rfind('.');
    // rfind makes only the last dot count, and dot > 0 leaves a name whose only dot comes first
    // untouched.
    return dot != std::string::npos && dot > 0 ? name.substr(0, dot) : name;
}

std::string pathStem(const std::string &path, PathStyle style)
{
    return fileStem(fileNameOf(path, style));
}

std::string withExtension(const std::string &path, const std::string &extension, PathStyle style)
{
    const std::size_t start = fileNameStart(path, style);
    // The stem is taken from the last name alone, so a dot in a folder's name is never cut.
    // `extension` is appended as given and must bring its own dot.
    return path.substr(0, start) + fileStem(path.substr(start)) + extension;
}

std::string joinPath(const std::string &folder, const std::string &name, PathStyle style)
{
    // Returning early also keeps folder.size() - 1 below from wrapping around.
    if (folder.empty()) {
        return name;
    }
    const bool endsInSeparator = isPathSeparatorAt(folder, folder.size() - 1, style);
    const bool driveAlone = style == PathStyle::Windows && folder.size() == 2 && hasDriveAt(folder, 0);
    if (endsInSeparator || driveAlone) {
        return folder + name;
    }
    return folder + pathSeparator(style) + name;
}
