// files_windows.cpp - files and paths on Windows: opening without ever
// waiting on a device, telling one file from another, and replacing a file
// so that it holds its old or its new bytes at every moment. Paths are UTF-8
// inside and go to the system as UTF-16, through the wide calls only, so
// every name Windows allows works, whatever the ANSI code page.
//
// Facts relied on: GetFileInformationByHandle gives a volume serial number
// and a file index that together name one file (hard links share them), and
// its size and last write time change with every write through any name;
// CreateFileW follows symbolic links and junctions unless told not to, and
// GetFileType tells a disk file from a pipe, console or other device before
// a byte is read; MoveFileExW with MOVEFILE_REPLACE_EXISTING within one
// volume swaps a name over to another file in one step, and with
// MOVEFILE_WRITE_THROUGH returns only once that is on disk, but fails
// while any handle of the file it replaces is open (on NTFS without POSIX
// rename semantics, and on FAT); a file opened with FILE_SHARE_DELETE can
// be renamed while the handle stays open, and an open for writing fails
// while another handle without FILE_SHARE_WRITE is open, in this process or
// another, and succeeds once its owner has closed it or died; a path
// longer than MAX_PATH needs the \\?\ form of its full path, and a \\?\ name
// is taken literally (trailing dots and spaces kept, no device names),
// while GetFullPathNameW completes any other name exactly as the system
// will; CompareStringOrdinal with ignoreCase folds case as the system's
// table does; SetFileInformationByHandle with FileRenameInfoEx and
// FILE_RENAME_FLAG_POSIX_SEMANTICS (Windows 10 1607 and later, on NTFS)
// renames an open file over one that is open too, as long as every handle
// of that one shares deletion, and fails with ERROR_INVALID_PARAMETER where
// the system or file system does not have it (wine, FAT); a folder's short
// (8.3) name opens that folder.
#include "platform.h"

#include "swept_folders.h"
#include "windows_internal.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

// ---- Small pieces ---------------------------------------------------------------

// How long an open or a rename keeps trying while another program (a
// virus scanner, the search indexer, a backup tool) briefly holds the file
// open: about a second.
constexpr int HELD_ATTEMPTS = 20;
constexpr DWORD HELD_RETRY_DELAY_MS = 50;

// Reads and writes go in pieces that fit the calls' DWORD counts.
constexpr std::size_t IO_CHUNK = std::size_t{1} << 20;

// The longest name of one folder entry, in UTF-16 units.
constexpr std::size_t NAME_MAX_UNITS = 255;

// Attributes of the original that the new file takes over. Read-only never
// gets here (such a file is refused), and the archive bit is set on purpose:
// the contents changed, so backups should pick the file up.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The system's own one-line text for an error code, without the period and
// line end that FormatMessage puts after it, as UTF-8.
static std::string errorText(DWORD error)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = wideToUtf8(buffer, length);
    }
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                             text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = "error " + std::to_string(error);
    }
    return text;
}

static void setReason(ErrorText *why, const char *step, DWORD error)
{
    if (why == nullptr) {
        return;
    }
    const std::string text = errorText(error);
    if (step != nullptr) {
        snprintf(why->text, sizeof why->text, "%s failed: %s", step, text.c_str());
    } else {
        snprintf(why->text, sizeof why->text, "%s", text.c_str());
    }
}

static void setReasonText(ErrorText *why, const std::string &text)
{
    if (why != nullptr) {
        snprintf(why->text, sizeof why->text, "%s", text.c_str());
    }
}

static bool isMissingError(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// An open that another program's open handle keeps out for now.
static bool isHeldError(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

static bool isLiteralForm(const std::wstring &path)
{
    return path.compare(0, 4, L"\\\\?\\") == 0;
}

// The full path of a name, as the system completes it from the current
// folder; false, with GetLastError telling why, when it cannot.
static bool fullPathOf(const std::wstring &path, std::wstring *full)
{
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return false;
    }
    std::wstring buffer(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, &buffer[0], nullptr);
    if (length == 0 || length >= needed) {
        return false;
    }
    buffer.resize(length);
    *full = buffer;
    return true;
}

// The form of a path the wide calls take: its full path, completed the way
// the system completes it (a drive-relative "D:name" from that drive's
// current folder, trailing dots and spaces dropped), so that the folder a
// temp file goes into is the one the file is in. A \\?\ name is taken
// literally by the system and stays as it is. Past MAX_PATH (less room for
// the longest temp name beside it) the \\?\ form of the full path, which
// the system takes at any length; a \\.\ path becomes that form too,
// since \\?\UNC\. would name a server called ".".
static std::wstring systemForm(const std::wstring &path)
{
    if (isLiteralForm(path)) {
        return path;
    }
    std::wstring full;
    if (!fullPathOf(path, &full)) {
        return path;
    }
    if (full.size() < MAX_PATH - 40) {
        return full;
    }
    if (full.compare(0, 4, L"\\\\.\\") == 0) {
        return L"\\\\?\\" + full.substr(4);
    }
    if (full.compare(0, 2, L"\\\\") == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

// A path kept inside, ready for the wide calls. Bytes that are no UTF-8
// cannot name any file.
static bool toSystem(const char *path, std::wstring *wide, ErrorText *why)
{
    if (!utf8ToWide(path, wide)) {
        setReason(why, nullptr, ERROR_INVALID_NAME);
        return false;
    }
    *wide = systemForm(*wide);
    return true;
}

// A path as the user would write it, without the \\?\ in front.
static std::string displayForm(const std::wstring &path)
{
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        return wideToUtf8(L"\\\\" + path.substr(8));
    }
    if (path.compare(0, 4, L"\\\\?\\") == 0) {
        return wideToUtf8(path.substr(4));
    }
    return wideToUtf8(path);
}

// ---- Paths, split and joined by core/path.h's Windows rules -------------------------
// The wide forms here come from UTF-8 (toSystem) or from the system, and
// every character that splits a path is ASCII, so a position in the UTF-8
// form is a position between the same characters in the wide one.

constexpr PathStyle WINDOWS_PATHS = PathStyle::Windows;

static std::wstring widened(const std::string &text)
{
    std::wstring wide;
    return utf8ToWide(text.c_str(), &wide) ? wide : std::wstring();
}

// Where the last name of a wide path starts, by core/path.h.
static std::size_t nameStart(const std::wstring &path)
{
    const std::string narrow = wideToUtf8(path);
    const std::size_t start = fileNameStart(narrow, WINDOWS_PATHS);
    return path.size() - widened(narrow.substr(start)).size();
}

// The folder the last name is in, its root kept whole ("C:\", "\", a
// share's "\\server\share\").
static std::wstring folderOf(const std::wstring &path)
{
    return widened(folderOf(wideToUtf8(path), WINDOWS_PATHS));
}

static std::wstring nameOf(const std::wstring &path)
{
    return path.substr(nameStart(path));
}

// The path without the separators at its end, its root kept whole.
static std::wstring withoutTrailingSeparators(const std::wstring &path)
{
    std::string narrow = wideToUtf8(path);
    const std::size_t root = pathRootLength(narrow, WINDOWS_PATHS);
    while (narrow.size() > root && isPathSeparatorAt(narrow, narrow.size() - 1, WINDOWS_PATHS)) {
        narrow.pop_back();
    }
    return widened(narrow);
}

// The device Win32 turns the last name of `path` into, in whatever folder
// it stands, with or without an extension and spaces before it, as the
// device is called (upper case), or empty: CON, PRN, AUX, NUL, COM0-9 and
// LPT0-9 (the superscript digits 1, 2 and 3 too), CONIN$ and CONOUT$. A
// \\?\ name is taken literally and is a file.
static std::wstring deviceOf(const std::wstring &path)
{
    if (isLiteralForm(path)) {
        return std::wstring();
    }
    // In the device namespace ("\\.\NUL") the device is the whole root.
    std::wstring base = nameOf(path);
    if (base.empty() && path.compare(0, 4, L"\\\\.\\") == 0) {
        base = withoutTrailingSeparators(path.substr(4));
    }
    base = base.substr(0, base.find_first_of(L".:"));
    while (!base.empty() && base.back() == L' ') {
        base.pop_back();
    }
    for (wchar_t &c : base) {
        if (c >= L'a' && c <= L'z') {
            c = static_cast<wchar_t>(c - L'a' + L'A');
        }
    }
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL" || base == L"CONIN$" ||
        base == L"CONOUT$") {
        return base;
    }
    if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0)) {
        const wchar_t digit = base[3];
        if ((digit >= L'0' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3) {
            return base;
        }
    }
    return std::wstring();
}

static bool namesDevice(const std::wstring &path)
{
    return !deviceOf(path).empty();
}

// Would the name, written without \\?\ in front, lead back to the same
// file? Not when one of its names ends in a dot or a space (Win32 drops
// them) or the last one is a device name.
static bool shortFormReadsBack(const std::wstring &path)
{
    const std::wstring shortForm = path.compare(0, 8, L"\\\\?\\UNC\\") == 0 ? path.substr(8)
                                   : isLiteralForm(path)                   ? path.substr(4)
                                                                           : path;
    const std::string narrow = wideToUtf8(shortForm);
    for (std::string::size_type i = 0; i < narrow.size(); ++i) {
        const bool endOfName = i + 1 == narrow.size() || isPathSeparatorAt(narrow, i + 1, WINDOWS_PATHS);
        if (endOfName && (narrow[i] == '.' || narrow[i] == ' ')) {
            return false;
        }
    }
    return !namesDevice(shortForm);
}

// `name` in `folder`, joined by core/path.h (one '\\' between them unless
// the folder ends in a separator); the name itself is never converted, so
// that an entry the system listed is opened as it was listed.
static std::wstring joinPath(const std::wstring &folder, const std::wstring &name)
{
    return widened(joinPath(wideToUtf8(folder), std::string(), WINDOWS_PATHS)) + name;
}

static FileState missingState()
{
    FileState state;
    state.kind = FILE_KIND_MISSING;
    state.device = 0;
    state.inode = 0;
    state.size = 0;
    state.modifiedNs = 0;
    state.changedNs = 0;
    state.links = 0;
    return state;
}

static std::int64_t nanoseconds(const FILETIME &time)
{
    const std::uint64_t ticks = static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    return static_cast<std::int64_t>(ticks) * 100;  // 100 ns since 1601
}

// What an open handle leads to. Only a disk file has a file index; a pipe,
// console or other device is FILE_KIND_OTHER without asking further.
static bool stateOfHandle(HANDLE file, FileState *state, DWORD *error)
{
    *state = missingState();
    const DWORD type = GetFileType(file);
    if (type != FILE_TYPE_DISK) {
        if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
            *error = GetLastError();
            return false;
        }
        state->kind = FILE_KIND_OTHER;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
        *error = GetLastError();
        return false;
    }
    state->kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FILE_KIND_FOLDER : FILE_KIND_REGULAR;
    state->device = info.dwVolumeSerialNumber;
    state->inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    state->size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    state->modifiedNs = nanoseconds(info.ftLastWriteTime);
    state->links = info.nNumberOfLinks;
    // The change time, which no program can set back: where the file
    // system keeps none, 0 for every look.
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        state->changedNs = static_cast<std::int64_t>(basic.ChangeTime.QuadPart) * 100;
    }
    return true;
}

// Opens an existing file, trying again for a while when another program's
// handle keeps it out for now; GetLastError tells why it failed.
static HANDLE openWaitingForHolder(const std::wstring &path, DWORD access, DWORD share, DWORD flags)
{
    for (int attempt = 1;; ++attempt) {
        const HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            return file;
        }
        const DWORD error = GetLastError();
        if (!isHeldError(error) || attempt >= HELD_ATTEMPTS) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        Sleep(HELD_RETRY_DELAY_MS);
    }
}

// Opens what `path` leads to (links followed; folders too, for their
// attributes) with the given access, sharing everything.
static HANDLE openExisting(const std::wstring &path, DWORD access)
{
    return openWaitingForHolder(path, access, SHARE_ALL, FILE_FLAG_BACKUP_SEMANTICS);
}

// What is at `path` when it cannot be opened (a file another program holds
// without sharing): as much as its folder entry tells.
static FileState stateFromAttributes(const std::wstring &path)
{
    FileState state = missingState();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        state.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FILE_KIND_FOLDER : FILE_KIND_REGULAR;
    }
    return state;
}

// Opens what `path` leads to and tells what it is; when it cannot be
// opened, the reason and as much as its folder entry tells. On FileResult::done
// *handle is open and the caller closes it.
static FileResult openDescribed(const std::wstring &path, DWORD access, HANDLE *handle, FileState *state, ErrorText *why)
{
    *handle = INVALID_HANDLE_VALUE;
    *state = missingState();
    const HANDLE file = openExisting(path, access);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        setReason(why, nullptr, error);
        // A device that is not there (COM1 without a port) is still a
        // device and never a file that could be created.
        if (namesDevice(path)) {
            state->kind = FILE_KIND_OTHER;
            return FileResult::failed;
        }
        if (isMissingError(error)) {
            return FileResult::missing;
        }
        *state = stateFromAttributes(path);
        return FileResult::failed;
    }
    DWORD error = 0;
    if (!stateOfHandle(file, state, &error)) {
        setReason(why, nullptr, error);
        CloseHandle(file);
        return FileResult::failed;
    }
    *handle = file;
    return FileResult::done;
}

static FileResult describeWide(const std::wstring &path, FileState *state, ErrorText *why)
{
    HANDLE file = INVALID_HANDLE_VALUE;
    const FileResult described = openDescribed(path, FILE_READ_ATTRIBUTES, &file, state, why);
    if (described == FileResult::done) {
        CloseHandle(file);
    }
    return described;
}

static bool writeAll(HANDLE file, const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(size < IO_CHUNK ? size : IO_CHUNK);
        DWORD written = 0;
        if (!WriteFile(file, data, piece, &written, nullptr)) {
            return false;
        }
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Reads up to `size` bytes at `offset`, retrying partial reads; the number
// read, short only at the end of the file, or -1.
static long long readAt(HANDLE file, std::uint64_t offset, unsigned char *buffer, std::size_t size)
{
    std::size_t total = 0;
    while (total < size) {
        const std::size_t left = size - total;
        const DWORD piece = static_cast<DWORD>(left < IO_CHUNK ? left : IO_CHUNK);
        OVERLAPPED at;
        memset(&at, 0, sizeof at);
        const std::uint64_t position = offset + total;
        at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD got = 0;
        if (!ReadFile(file, buffer + total, piece, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    return static_cast<long long>(total);
}

// The file a path leads to once symbolic links and junctions are followed.
// Where the file system cannot tell (some network and RAM drives), the full
// path of the name itself.
static bool finalPath(HANDLE file, const std::wstring &name, std::wstring *target, DWORD *error)
{
    const DWORD needed = GetFinalPathNameByHandleW(file, nullptr, 0, VOLUME_NAME_DOS);
    if (needed > 0) {
        std::wstring buffer(needed, L'\0');
        const DWORD length = GetFinalPathNameByHandleW(file, &buffer[0], needed, VOLUME_NAME_DOS);
        if (length > 0 && length < needed) {
            buffer.resize(length);
            *target = buffer;
            return true;
        }
    }
    if (!fullPathOf(name, target)) {
        *error = GetLastError();
        return false;
    }
    return true;
}

const char *pathSeparators()
{
    return "/\\";
}

// ---- Reading ---------------------------------------------------------------------

FileResult openFileForReading(const char *path, FileHandle *file, FileState *state, ErrorText *why)
{
    *file = NO_FILE;
    *state = missingState();
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return FileResult::failed;
    }
    // Backup semantics so that a folder opens and can be named as what it
    // is. No open waits: a pipe without a server fails at once, and a
    // console or device is told by its type before any read.
    HANDLE handle = INVALID_HANDLE_VALUE;
    const FileResult opened = openDescribed(wide, GENERIC_READ, &handle, state, why);
    if (opened == FileResult::done) {
        *file = reinterpret_cast<FileHandle>(handle);
    }
    return opened;
}

std::size_t roomForOpenFiles(std::size_t wanted)
{
    return wanted;  // a process may hold millions of handles
}

long long readFromFile(FileHandle file, unsigned char *buffer, std::size_t size, ErrorText *why)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(file);
    std::size_t total = 0;
    while (total < size) {
        const std::size_t left = size - total;
        const DWORD piece = static_cast<DWORD>(left < IO_CHUNK ? left : IO_CHUNK);
        DWORD got = 0;
        if (!ReadFile(handle, buffer + total, piece, &got, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
                break;
            }
            setReason(why, nullptr, error);
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    return static_cast<long long>(total);
}

void closeFile(FileHandle file)
{
    if (file != NO_FILE) {
        CloseHandle(reinterpret_cast<HANDLE>(file));
    }
}

// Files are read, never mapped, here: a mapped file could not be renamed
// over (the rewrite's last step) while its view is open, and a view of a
// file on a share that goes away faults where a read reports an error.
FileResult mapFileForReading(FileHandle, std::uint64_t, MappedFile *mapped, ErrorText *why)
{
    *mapped = MappedFile();
    setReasonText(why, "files are read, not mapped, on Windows");
    return FileResult::failed;
}

bool mappedFileIntact(const MappedFile &)
{
    return true;
}

void unmapFile(MappedFile *mapped)
{
    *mapped = MappedFile();
}

FileResult describePath(const char *path, FileState *state, ErrorText *why)
{
    *state = missingState();
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return FileResult::failed;
    }
    return describeWide(wide, state, why);
}

FileResult resolvePath(const char *path, std::string *resolved, ErrorText *why)
{
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return FileResult::failed;
    }
    const HANDLE file = openExisting(wide, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        setReason(why, nullptr, error);
        return isMissingError(error) ? FileResult::missing : FileResult::failed;
    }
    std::wstring target;
    DWORD error = 0;
    FileState opened;
    const bool found = finalPath(file, wide, &target, &error) && stateOfHandle(file, &opened, &error);
    CloseHandle(file);
    if (!found) {
        setReason(why, nullptr, error);
        return FileResult::failed;
    }
    // The final name must lead back to the file that was opened. Where the
    // system's answer does not (wine drops a trailing dot of a \\?\ name),
    // the full name as given is the one that reached it.
    FileState reached;
    if (describeWide(target, &reached, nullptr) != FileResult::done || !sameFile(reached, opened)) {
        target = wide;
    }
    // A name given in the \\?\ form keeps it, and so does one that the
    // short form would read as another file ("L.DAT." as L.DAT, AUX.DAT as
    // the device): the rewrite must reopen the very file that was read.
    std::wstring given;
    const bool literal = utf8ToWide(path, &given) && isLiteralForm(given);
    *resolved = literal || !shortFormReadsBack(target) ? wideToUtf8(target) : displayForm(target);
    return FileResult::done;
}

bool sameNameOnThisSystem(const std::string &a, const std::string &b)
{
    std::wstring names[2];
    if (!utf8ToWide(a.c_str(), &names[0]) || !utf8ToWide(b.c_str(), &names[1])) {
        return a == b;
    }
    for (std::wstring &name : names) {
        name = systemForm(name);
        // The long and short forms of one path are one name, and so is a
        // drive path with \\.\ in front.
        const bool dotDrive = name.size() >= 6 && name.compare(0, 4, L"\\\\.\\") == 0 && name[5] == L':';
        if (name.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
            name = L"\\\\" + name.substr(8);
        } else if (isLiteralForm(name) || dotDrive) {
            name = name.substr(4);
        }
    }
    if (names[0].size() > 0x7FFFFFFF || names[1].size() > 0x7FFFFFFF) {
        return names[0] == names[1];
    }
    // The system's own case folding, which covers every script; NTFS folds
    // by the table the volume was formatted with, which differs from it in
    // a handful of rarely used letters at most.
    return CompareStringOrdinal(names[0].c_str(), static_cast<int>(names[0].size()), names[1].c_str(),
                                static_cast<int>(names[1].size()), TRUE) == CSTR_EQUAL;
}

std::string deviceNameOf(const char *path)
{
    std::wstring wide;
    if (!utf8ToWide(path, &wide)) {
        return std::string();
    }
    // "NUL\" is that device too, as a folder.
    return wideToUtf8(deviceOf(withoutTrailingSeparators(wide)));
}

// Asked of the system, not worked out here: the full path of the folder
// alone, and that of a name inside it, must be the one joined to the other.
std::string folderNameProblem(const char *folder)
{
    const std::string device = deviceNameOf(folder);
    if (!device.empty()) {
        return "it is the device " + device + ", not a folder";
    }
    std::wstring wide;
    if (!utf8ToWide(folder, &wide) || wide.empty() || isLiteralForm(wide)) {
        return std::string();
    }
    const std::wstring probe = L"x";
    std::wstring alone;
    std::wstring inside;
    if (!fullPathOf(wide, &alone) || !fullPathOf(joinPath(wide, probe), &inside) ||
        inside == joinPath(alone, probe)) {
        return std::string();
    }
    return "Windows takes it for " + displayForm(alone) +
           ", dropping the spaces and dots at its end, but not in the names of the files in it";
}

FileResult makeFolder(const char *path, bool *made, ErrorText *why)
{
    if (made != nullptr) {
        *made = false;
    }
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return FileResult::failed;
    }
    if (CreateDirectoryW(wide.c_str(), nullptr)) {
        static_cast<void>(firstSweepOf(wideToUtf8(wide)));  // nothing in it to sweep
        if (made != nullptr) {
            *made = true;
        }
        return FileResult::done;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            setReasonText(why, "it exists and is not a folder");
            return FileResult::failed;
        }
        // A short name opens the folder it belongs to: "LONG~MFZ" beside a
        // new "Longfoldername1" would be that folder, and another level's.
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW(wide.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            const std::wstring asked = nameOf(wide);
            const std::wstring real = found.cFileName;
            if (asked.size() < 0x7FFFFFFF && real.size() < 0x7FFFFFFF &&
                CompareStringOrdinal(asked.c_str(), static_cast<int>(asked.size()), real.c_str(),
                                     static_cast<int>(real.size()), TRUE) != CSTR_EQUAL) {
                setReasonText(why, "it is the short name of the folder " + wideToUtf8(real));
                return FileResult::failed;
            }
        }
        return FileResult::done;
    }
    setReason(why, nullptr, error);
    return FileResult::failed;
}

FILE *openStream(const char *path, const char *mode)
{
    std::wstring wide;
    std::wstring wideMode;
    if (!toSystem(path, &wide, nullptr) || !utf8ToWide(mode, &wideMode)) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(wide.c_str(), wideMode.c_str());
}

std::int64_t seekStream(FILE *stream, std::int64_t offset, int origin)
{
    if (_fseeki64(stream, offset, origin) != 0) {
        return -1;
    }
    return _ftelli64(stream);
}

PathStyle platformPathStyle()
{
    return PathStyle::Windows;
}

// ---- Temp files -------------------------------------------------------------------

// Every temp file of ours is ".<name>.kadromix-XXXXXX" beside the file it
// stands in for, or ".kadromix-XXXXXX" when the long form would not be a
// valid name, as on other systems, so a leftover is known everywhere (see
// isTempName). It stays open from its creation until it has been renamed
// into place or deleted, and that open handle is what tells it from a
// leftover.
static const wchar_t TEMP_MARK_WIDE[] = L".kadromix-";
constexpr std::size_t TEMP_MARK_LENGTH = sizeof TEMP_MARK_WIDE / sizeof TEMP_MARK_WIDE[0] - 1;
constexpr unsigned TEMP_NAME_ATTEMPTS = 100;

static std::wstring tempPrefix(const std::wstring &name)
{
    const std::size_t longLength = 1 + name.size() + TEMP_MARK_LENGTH + TEMP_RANDOM_LENGTH;
    return longLength <= NAME_MAX_UNITS ? L"." + name + TEMP_MARK_WIDE : std::wstring(TEMP_MARK_WIDE);
}

// Names need only be unlikely to collide: CREATE_NEW settles the rest.
static std::wstring randomSuffix(unsigned attempt)
{
    static const wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::uint64_t letterCount = sizeof letters / sizeof letters[0] - 1;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t bits = static_cast<std::uint64_t>(now.QuadPart) * 0x9E3779B97F4A7C15ull ^
                         static_cast<std::uint64_t>(GetCurrentProcessId()) << 20 ^
                         static_cast<std::uint64_t>(attempt) * 0xBF58476D1CE4E5B9ull;
    std::wstring suffix;
    for (std::size_t i = 0; i < TEMP_RANDOM_LENGTH; ++i) {
        suffix += letters[bits % letterCount];
        bits /= letterCount;
    }
    return suffix;
}

// Windows makes no file that is named only later: every new file goes by
// a named temp.
bool createUnnamedBeside(const char *, FileHandle *file)
{
    *file = NO_FILE;
    return false;
}

bool linkUnnamed(FileHandle, const char *)
{
    return false;
}

// A new temp file open for reading, writing and its own rename. Shared for
// deletion only, so that it can be renamed into place while it is still
// open; and shared for nothing else, so that no other run can take it for
// a leftover meanwhile. It inherits its folder's access rights, as a new
// file does.
bool createTempBeside(const char *path, TempMode, FileHandle *temp, std::string *tempPath, std::string *folder,
                      ErrorText *why)
{
    *temp = NO_FILE;
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return false;
    }
    const std::wstring folderWide = folderOf(wide);
    *folder = displayForm(folderWide);
    const std::wstring prefix = joinPath(folderWide, tempPrefix(nameOf(wide)));
    for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        const std::wstring candidate = prefix + randomSuffix(attempt);
        const HANDLE file = CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            *temp = reinterpret_cast<FileHandle>(file);
            *tempPath = wideToUtf8(candidate);
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            setReason(why, nullptr, error);
            return false;
        }
    }
    setReason(why, nullptr, ERROR_FILE_EXISTS);
    return false;
}

// An exclusive open fails on a temp file that a running copy of the tool
// is still writing, which is never touched; one that nobody holds goes.
void removeLeftoverTemps(const char *path)
{
    std::wstring wide;
    if (!toSystem(path, &wide, nullptr)) {
        return;
    }
    // Once a run per folder (swept_folders.h).
    const std::wstring folder = folderOf(wide);
    if (!firstSweepOf(wideToUtf8(folder))) {
        return;
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(joinPath(folder, L"*" + std::wstring(TEMP_MARK_WIDE) + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            !isTempName(wideToUtf8(found.cFileName).c_str())) {
            continue;
        }
        const std::wstring entry = joinPath(folder, found.cFileName);
        const HANDLE leftover = CreateFileW(entry.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (leftover != INVALID_HANDLE_VALUE) {
            CloseHandle(leftover);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

FileResult listFolder(const char *folder, void (*visit)(const char *name, void *context), void *context,
                      ErrorText *why)
{
    std::wstring wide;
    if (!toSystem(folder, &wide, why)) {
        return FileResult::failed;
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(joinPath(wide, L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        setReason(why, nullptr, error);
        return isMissingError(error) ? FileResult::missing : FileResult::failed;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            visit(wideToUtf8(name).c_str(), context);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return FileResult::done;
}

// A listing here tells no file index, so it names no file: the caller
// looks at each name itself.
FileResult listRegularFiles(const char *folder, FileState *state, std::vector<ListedFile> *files, ErrorText *why)
{
    files->clear();
    return describePath(folder, state, why);
}

// ---- Checks ------------------------------------------------------------------------

FileRules fileRules()
{
    return FileRules{HELD_ATTEMPTS, HELD_RETRY_DELAY_MS, "set attributes"};
}

void waitMilliseconds(unsigned ms)
{
    Sleep(ms);
}

// A rename replaces a read-only file as readily as any other, so ask
// before anything is written: the attribute, then the permissions and
// other programs' sharing, by an open for writing.
static bool mayWrite(const std::wstring &path, DWORD attributes, ErrorText *why)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        setReasonText(why, "the file is read-only");
        return false;
    }
    const HANDLE probe = openWaitingForHolder(path, GENERIC_WRITE, SHARE_ALL, FILE_ATTRIBUTE_NORMAL);
    if (probe == INVALID_HANDLE_VALUE) {
        setReason(why, nullptr, GetLastError());
        return false;
    }
    CloseHandle(probe);
    return true;
}

FileResult checkMayWrite(const char *path, ErrorText *why)
{
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return FileResult::failed;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        setReason(why, nullptr, error);
        return isMissingError(error) ? FileResult::missing : FileResult::failed;
    }
    return mayWrite(wide, attributes, why) ? FileResult::done : FileResult::failed;
}

// Access rights decide, and they cannot be read short of trying: the
// rewrite's own attempt says.
bool checkMayCreateBeside(const char *path, std::string *folder, ErrorText *why)
{
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return false;
    }
    *folder = displayForm(folderOf(wide));
    return true;
}

// What MoveFileExW and CreateHardLinkW would meet there: a folder or a
// read-only file is not replaced ("Access denied"), and a name longer than
// a folder entry can hold is no name.
bool checkReplaceable(const char *path, ErrorText *why)
{
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return false;
    }
    if (nameOf(wide).size() > NAME_MAX_UNITS) {
        setReason(why, nullptr, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (isMissingError(error)) {
            return true;
        }
        setReason(why, nullptr, error);
        return false;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        setReason(why, nullptr, ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// ---- Holding -------------------------------------------------------------------------

// The file that is to be replaced, opened so that no other program can
// write it while the handle is open: for reading and writing (which also
// asks whether this process may write it), shared for reading and for the
// rename only. Another copy of this tool rewriting the same file is kept
// out the same way, which orders two rewrites of one level. Waits a while
// for a program that has it open for writing now.
HoldResult holdFile(const char *path, FileHandle *held, FileState *state, ErrorText *why)
{
    *held = NO_FILE;
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return HoldResult::failed;
    }
    const HANDLE file = openWaitingForHolder(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                             FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        setReason(why, nullptr, error);
        return isMissingError(error) ? HoldResult::missing : isHeldError(error) ? HoldResult::busy : HoldResult::failed;
    }
    DWORD error = 0;
    if (!stateOfHandle(file, state, &error)) {
        setReason(why, nullptr, error);
        CloseHandle(file);
        return HoldResult::failed;
    }
    *held = reinterpret_cast<FileHandle>(file);
    return HoldResult::held;
}

bool stateOfFile(FileHandle file, FileState *state, ErrorText *why)
{
    DWORD error = 0;
    if (!stateOfHandle(reinterpret_cast<HANDLE>(file), state, &error)) {
        setReason(why, nullptr, error);
        return false;
    }
    return true;
}

// The hold keeps every other writer, this tool's other runs among them,
// out already.
bool lockHeldFile(FileHandle, ErrorText *)
{
    return true;
}

LockProbe probeLock(FileHandle, ErrorText *)
{
    return LockProbe::free;
}

// ---- Writing the new file ---------------------------------------------------------------

bool writeToFile(FileHandle file, const unsigned char *data, std::size_t size, ErrorText *why)
{
    if (!writeAll(reinterpret_cast<HANDLE>(file), data, size)) {
        setReason(why, nullptr, GetLastError());
        return false;
    }
    return true;
}

bool writeFileAt(FileHandle file, std::uint64_t offset, const unsigned char *data, std::size_t size, ErrorText *why)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(file);
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(size < IO_CHUNK ? size : IO_CHUNK);
        OVERLAPPED at;
        memset(&at, 0, sizeof at);
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        if (!WriteFile(handle, data, piece, &written, &at)) {
            setReason(why, nullptr, GetLastError());
            return false;
        }
        if (written == 0) {
            setReason(why, nullptr, ERROR_WRITE_FAULT);
            return false;
        }
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

long long readFileAt(FileHandle file, std::uint64_t offset, unsigned char *buffer, std::size_t size, ErrorText *why)
{
    const long long got = readAt(reinterpret_cast<HANDLE>(file), offset, buffer, size);
    if (got < 0) {
        setReason(why, nullptr, GetLastError());
    }
    return got;
}

CopyResult copyFileRange(FileHandle fromFile, std::uint64_t offset, FileHandle toFile, std::uint64_t length,
                         ErrorText *why)
{
    const HANDLE from = reinterpret_cast<HANDLE>(fromFile);
    const HANDLE to = reinterpret_cast<HANDLE>(toFile);
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[IO_CHUNK]);
    if (!buffer) {
        setReason(why, nullptr, ERROR_NOT_ENOUGH_MEMORY);
        return CopyResult::failed;
    }
    while (length > 0) {
        const std::size_t piece = length > IO_CHUNK ? IO_CHUNK : static_cast<std::size_t>(length);
        const long long got = readAt(from, offset, buffer.get(), piece);
        if (got < 0) {
            setReason(why, nullptr, GetLastError());
            return CopyResult::failed;
        }
        if (got == 0) {
            return CopyResult::shrank;
        }
        if (!writeAll(to, buffer.get(), static_cast<std::size_t>(got))) {
            setReason(why, nullptr, GetLastError());
            return CopyResult::failed;
        }
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
    return CopyResult::done;
}

// The original's kept attributes and creation time (where the file system
// keeps one; a new one is no loss).
static bool takeAttributes(HANDLE temp, const BY_HANDLE_FILE_INFORMATION &original)
{
    FILE_BASIC_INFO basic;
    memset(&basic, 0, sizeof basic);
    basic.CreationTime.LowPart = original.ftCreationTime.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(original.ftCreationTime.dwHighDateTime);
    const DWORD kept = original.dwFileAttributes & KEPT_ATTRIBUTES;
    basic.FileAttributes = kept != 0 ? kept | FILE_ATTRIBUTE_ARCHIVE : 0;
    return SetFileInformationByHandle(temp, FileBasicInfo, &basic, sizeof basic) != 0;
}

bool giveAttributes(FileHandle from, FileHandle to, std::vector<std::string> *, ErrorText *why)
{
    BY_HANDLE_FILE_INFORMATION original;
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(from), &original) ||
        !takeAttributes(reinterpret_cast<HANDLE>(to), original)) {
        setReason(why, nullptr, GetLastError());
        return false;
    }
    return true;
}

bool giveAttributesOf(const char *from, FileHandle to, ErrorText *why)
{
    std::wstring wide;
    if (!toSystem(from, &wide, why)) {
        return false;
    }
    const HANDLE file = openExisting(wide, FILE_READ_ATTRIBUTES);
    BY_HANDLE_FILE_INFORMATION original;
    const bool done = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &original) &&
                      takeAttributes(reinterpret_cast<HANDLE>(to), original);
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (!done) {
        setReason(why, nullptr, error);
    }
    return done;
}

bool flushFile(FileHandle file, ErrorText *why)
{
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(file))) {
        setReason(why, nullptr, GetLastError());
        return false;
    }
    return true;
}

// FlushFileBuffers does it all at once, and the cache manager keeps what
// it likes.
void startFlushing(FileHandle) {}
void forgetCachedPages(FileHandle) {}

// A write error shows in WriteFile, not in the close, which frees only the
// handle; the handle stays, holding the temp file until its rename.
bool closeKeepingHold(FileHandle *, ErrorText *)
{
    return true;
}

// ---- Names ----------------------------------------------------------------------------

static RenameResult renameOutcome(DWORD error, ErrorText *why)
{
    setReason(why, nullptr, error);
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        return RenameResult::exists;
    }
    // Another program has the file open just now (Windows refuses to
    // replace an open file unless every handle shares deletion; wine and FAT
    // refuse it while any handle is open).
    return isHeldError(error) || error == ERROR_ACCESS_DENIED ? RenameResult::busy : RenameResult::failed;
}

// FILE_RENAME_INFO as the system reads it for FileRenameInfoEx: Flags in
// place of ReplaceIfExists (older headers know only the latter).
struct RenameRequest {
    DWORD flags;
    HANDLE rootDirectory;
    DWORD fileNameLength;  // in bytes
    WCHAR fileName[1];
};
constexpr FILE_INFO_BY_HANDLE_CLASS FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;

// The temp file and its target share a folder, so the new name is the
// target's own name within it, which the system takes as it is.
RenameResult renameHeldOver(FileHandle from, const char *, const char *to, ErrorText *why)
{
    std::wstring target;
    if (!toSystem(to, &target, why)) {
        return RenameResult::failed;
    }
    const std::wstring name = nameOf(target);
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    std::unique_ptr<unsigned char[]> storage(new (std::nothrow) unsigned char[sizeof(RenameRequest) + bytes]);
    if (!storage) {
        setReason(why, nullptr, ERROR_NOT_ENOUGH_MEMORY);
        return RenameResult::failed;
    }
    memset(storage.get(), 0, sizeof(RenameRequest) + bytes);
    RenameRequest *request = reinterpret_cast<RenameRequest *>(storage.get());
    request->flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
    request->rootDirectory = nullptr;
    request->fileNameLength = static_cast<DWORD>(bytes);
    memcpy(request->fileName, name.data(), bytes);
    const HANDLE file = reinterpret_cast<HANDLE>(from);
    if (!SetFileInformationByHandle(file, FILE_RENAME_INFO_EX, request,
                                    static_cast<DWORD>(sizeof(RenameRequest) + bytes))) {
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
            error == ERROR_CALL_NOT_IMPLEMENTED) {
            return RenameResult::unsupported;
        }
        return renameOutcome(error, why);
    }
    // No write-through for a rename by handle: the file's own flush takes
    // its new name to the disk with it.
    FlushFileBuffers(file);
    return RenameResult::done;
}

static RenameResult moveFile(const char *from, const char *to, DWORD flags, ErrorText *why)
{
    std::wstring source;
    std::wstring target;
    if (!toSystem(from, &source, why) || !toSystem(to, &target, why)) {
        return RenameResult::failed;
    }
    if (!MoveFileExW(source.c_str(), target.c_str(), flags)) {
        return renameOutcome(GetLastError(), why);
    }
    return RenameResult::done;
}

RenameResult renameOver(const char *from, const char *to, ErrorText *why)
{
    return moveFile(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, why);
}

RenameResult renameNoReplace(const char *from, const char *to, ErrorText *why)
{
    return moveFile(from, to, MOVEFILE_WRITE_THROUGH, why);
}

// Windows has no swap of two names in one step.
RenameResult exchangeNames(const char *, const char *, ErrorText *)
{
    return RenameResult::unsupported;
}

// Any failure but a taken name makes the caller fall back on a copy, as
// on a file system without hard links (FAT).
LinkResult linkName(const char *existing, const char *name, ErrorText *why)
{
    std::wstring source;
    std::wstring link;
    if (!toSystem(existing, &source, why) || !toSystem(name, &link, why)) {
        return LinkResult::unsupported;
    }
    if (CreateHardLinkW(link.c_str(), source.c_str(), nullptr)) {
        return LinkResult::done;
    }
    const DWORD error = GetLastError();
    setReason(why, nullptr, error);
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? LinkResult::exists : LinkResult::unsupported;
}

bool removeName(const char *path, ErrorText *why)
{
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return false;
    }
    // A temp file still open (shared for deletion) goes when its handle
    // is closed.
    if (!DeleteFileW(wide.c_str())) {
        setReason(why, nullptr, GetLastError());
        return false;
    }
    return true;
}

// MOVEFILE_WRITE_THROUGH (and the flush after a rename by handle) made the
// rename durable already.
void flushFolderOf(const char *)
{
}

// ---- Write paths -----------------------------------------------------------------------
// No link is followed by hand: the system resolves what it can.

FileResult resolveWritePath(const char *path, std::string *resolved, ErrorText *why)
{
    const FileResult found = resolvePath(path, resolved, why);
    if (found != FileResult::missing) {
        return found;
    }
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return FileResult::failed;
    }
    std::string folder;
    const FileResult folderFound = resolvePath(displayForm(folderOf(wide)).c_str(), &folder, why);
    if (folderFound != FileResult::done) {
        return folderFound;
    }
    *resolved = joinPath(folder, displayForm(nameOf(wide)), WINDOWS_PATHS);
    return FileResult::done;
}

// An existing file is looked at through its own handle: what it is, and
// (through links) where it really is, so the new file replaces that one and
// a link stays a link. A name that leads nowhere gets a new file under that
// name; for a symbolic link to nothing that means the link itself is
// replaced by the file (other systems create the file behind the link),
// which loses nothing. A device name is never a file: a rename onto it would
// fail at the very end, or write to the device, and opening it would wait on
// a port or a console.
FileResult describeWriteTarget(const char *path, std::string *target, FileState *state, ErrorText *why)
{
    *state = missingState();
    std::wstring name;
    if (!toSystem(path, &name, why)) {
        return FileResult::failed;
    }
    *target = wideToUtf8(name);
    if (namesDevice(name)) {
        state->kind = FILE_KIND_OTHER;
        return FileResult::done;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    const FileResult described = openDescribed(name, FILE_READ_ATTRIBUTES, &file, state, why);
    if (described != FileResult::done) {
        return described;
    }
    std::wstring real;
    DWORD error = 0;
    const bool found = state->kind != FILE_KIND_REGULAR || finalPath(file, name, &real, &error);
    CloseHandle(file);
    if (!found) {
        setReason(why, nullptr, error != 0 ? error : GetLastError());
        return FileResult::failed;
    }
    if (state->kind == FILE_KIND_REGULAR) {
        *target = wideToUtf8(systemForm(real));
    }
    return FileResult::done;
}
