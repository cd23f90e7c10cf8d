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
// table does.
#include "platform.h"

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

static bool isSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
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

static std::wstring folderOf(const std::wstring &path)
{
    std::wstring::size_type separator = path.size();
    while (separator > 0 && !isSeparator(path[separator - 1])) {
        --separator;
    }
    if (separator == 0) {
        return L".";
    }
    // "C:\" and "\" keep their separator: without it they are other folders.
    const std::wstring folder = path.substr(0, separator);
    if (separator == 1 || (separator >= 3 && path[separator - 2] == L':')) {
        return folder;
    }
    return folder.substr(0, folder.size() - 1);
}

static std::wstring nameOf(const std::wstring &path)
{
    std::wstring::size_type separator = path.size();
    while (separator > 0 && !isSeparator(path[separator - 1])) {
        --separator;
    }
    return path.substr(separator);
}

// Whether Win32 turns the last name of `path` into a device, in whatever
// folder it stands, with or without an extension and spaces before it:
// CON, PRN, AUX, NUL, COM0-9 and LPT0-9 (the superscript digits 1, 2 and 3
// too), CONIN$ and CONOUT$. A \\?\ name is taken literally and is a file.
static bool namesDevice(const std::wstring &path)
{
    if (isLiteralForm(path)) {
        return false;
    }
    std::wstring::size_type start = path.find_last_of(L"\\/");
    start = start == std::wstring::npos ? (path.size() >= 2 && path[1] == L':' ? 2 : 0) : start + 1;
    std::wstring base = path.substr(start);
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
        return true;
    }
    if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0)) {
        const wchar_t digit = base[3];
        return (digit >= L'0' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
    }
    return false;
}

// Would the name, written without \\?\ in front, lead back to the same
// file? Not when one of its names ends in a dot or a space (Win32 drops
// them) or the last one is a device name.
static bool shortFormReadsBack(const std::wstring &path)
{
    const std::wstring shortForm = path.compare(0, 8, L"\\\\?\\UNC\\") == 0 ? path.substr(8)
                                   : isLiteralForm(path)                   ? path.substr(4)
                                                                           : path;
    for (std::wstring::size_type i = 0; i < shortForm.size(); ++i) {
        const bool endOfName = i + 1 == shortForm.size() || isSeparator(shortForm[i + 1]);
        if (endOfName && (shortForm[i] == L'.' || shortForm[i] == L' ')) {
            return false;
        }
    }
    return !namesDevice(shortForm);
}

static std::wstring joinPath(const std::wstring &folder, const std::wstring &name)
{
    if (!folder.empty() && isSeparator(folder.back())) {
        return folder + name;
    }
    return folder + L"\\" + name;
}

static FileState missingState()
{
    FileState state;
    state.kind = FILE_KIND_MISSING;
    state.device = 0;
    state.inode = 0;
    state.size = 0;
    state.modifiedNs = 0;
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
// opened, the reason and as much as its folder entry tells. On FILE_DONE
// *handle is open and the caller closes it.
static int openDescribed(const std::wstring &path, DWORD access, HANDLE *handle, FileState *state, ErrorText *why)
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
            return FILE_FAILED;
        }
        if (isMissingError(error)) {
            return FILE_MISSING;
        }
        *state = stateFromAttributes(path);
        return FILE_FAILED;
    }
    DWORD error = 0;
    if (!stateOfHandle(file, state, &error)) {
        setReason(why, nullptr, error);
        CloseHandle(file);
        return FILE_FAILED;
    }
    *handle = file;
    return FILE_DONE;
}

static int describeWide(const std::wstring &path, FileState *state, ErrorText *why)
{
    HANDLE file = INVALID_HANDLE_VALUE;
    const int described = openDescribed(path, FILE_READ_ATTRIBUTES, &file, state, why);
    if (described == FILE_DONE) {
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

// ---- Reading ---------------------------------------------------------------------

int openFileForReading(const char *path, FileHandle *file, FileState *state, ErrorText *why)
{
    *file = NO_FILE;
    *state = missingState();
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return FILE_FAILED;
    }
    // Backup semantics so that a folder opens and can be named as what it
    // is. No open waits: a pipe without a server fails at once, and a
    // console or device is told by its type before any read.
    HANDLE handle = INVALID_HANDLE_VALUE;
    const int opened = openDescribed(wide, GENERIC_READ, &handle, state, why);
    if (opened == FILE_DONE) {
        *file = reinterpret_cast<FileHandle>(handle);
    }
    return opened;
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

int describePath(const char *path, FileState *state, ErrorText *why)
{
    *state = missingState();
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return FILE_FAILED;
    }
    return describeWide(wide, state, why);
}

int resolvePath(const char *path, std::string *resolved, ErrorText *why)
{
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return FILE_FAILED;
    }
    const HANDLE file = openExisting(wide, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        setReason(why, nullptr, error);
        return isMissingError(error) ? FILE_MISSING : FILE_FAILED;
    }
    std::wstring target;
    DWORD error = 0;
    FileState opened;
    const bool found = finalPath(file, wide, &target, &error) && stateOfHandle(file, &opened, &error);
    CloseHandle(file);
    if (!found) {
        setReason(why, nullptr, error);
        return FILE_FAILED;
    }
    // The final name must lead back to the file that was opened. Where the
    // system's answer does not (wine drops a trailing dot of a \\?\ name),
    // the full name as given is the one that reached it.
    FileState reached;
    if (describeWide(target, &reached, nullptr) != FILE_DONE || !sameFile(reached, opened)) {
        target = wide;
    }
    // A name given in the \\?\ form keeps it, and so does one that the
    // short form would read as another file ("L.DAT." as L.DAT, AUX.DAT as
    // the device): the rewrite must reopen the very file that was read.
    std::wstring given;
    const bool literal = utf8ToWide(path, &given) && isLiteralForm(given);
    *resolved = literal || !shortFormReadsBack(target) ? wideToUtf8(target) : displayForm(target);
    return FILE_DONE;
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

int makeFolder(const char *path, ErrorText *why)
{
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return FILE_FAILED;
    }
    if (CreateDirectoryW(wide.c_str(), nullptr)) {
        return FILE_DONE;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return FILE_DONE;
        }
        setReasonText(why, "it exists and is not a folder");
        return FILE_FAILED;
    }
    setReason(why, nullptr, error);
    return FILE_FAILED;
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
// valid name, as on other systems, so a leftover is known everywhere. It
// stays open from its creation until it has been renamed into place or
// deleted, and that open handle is what tells it from a leftover.
static const wchar_t TEMP_MARK[] = L".kadromix-";
constexpr std::size_t TEMP_MARK_LENGTH = sizeof TEMP_MARK / sizeof TEMP_MARK[0] - 1;
constexpr std::size_t TEMP_RANDOM_LENGTH = 6;
constexpr unsigned TEMP_NAME_ATTEMPTS = 100;

static std::wstring tempPrefix(const std::wstring &name)
{
    const std::size_t longLength = 1 + name.size() + TEMP_MARK_LENGTH + TEMP_RANDOM_LENGTH;
    return longLength <= NAME_MAX_UNITS ? L"." + name + TEMP_MARK : std::wstring(TEMP_MARK);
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

// Creates a new temp file beside `name` in `folder`, open for reading and
// writing. Shared for deletion only, so that it can be renamed into place
// while it is still open; and shared for nothing else, so that no other
// run can take it for a leftover meanwhile.
static HANDLE createTemp(const std::wstring &folder, const std::wstring &name, std::wstring *tempPath)
{
    const std::wstring prefix = joinPath(folder, tempPrefix(name));
    for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        *tempPath = prefix + randomSuffix(attempt);
        const HANDLE file = CreateFileW(tempPath->c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            return file;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return INVALID_HANDLE_VALUE;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

// Removes the temp files that runs killed on the way left in `folder`:
// those nobody holds open. An exclusive open fails on one that a running
// copy of the tool is still writing, which is never touched.
static void removeLeftoverTemps(const std::wstring &folder)
{
    // Whichever file a temp stood in for (a level, its backup, a section
    // file, a map): the long form ".NAME.kadromix-XXXXXX" and the short one.
    const std::wstring patterns[] = {joinPath(folder, L".*" + std::wstring(TEMP_MARK) + L"*"),
                                     joinPath(folder, std::wstring(TEMP_MARK) + L"*")};
    for (const std::wstring &pattern : patterns) {
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            continue;
        }
        do {
            if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
                continue;
            }
            const std::wstring entry = joinPath(folder, found.cFileName);
            const HANDLE leftover = CreateFileW(entry.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                                FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                                nullptr);
            if (leftover != INVALID_HANDLE_VALUE) {
                CloseHandle(leftover);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
}

int listFolder(const char *folder, void (*visit)(const char *name, void *context), void *context,
               ErrorText *why)
{
    std::wstring wide;
    if (!toSystem(folder, &wide, why)) {
        return FILE_FAILED;
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(joinPath(wide, L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        setReason(why, nullptr, error);
        return isMissingError(error) ? FILE_MISSING : FILE_FAILED;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            visit(wideToUtf8(name).c_str(), context);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return FILE_DONE;
}

// Renames the (still open) temp file over `target` in one step, trying
// again for a while when another program holds the target open briefly.
static bool moveIntoPlace(const std::wstring &tempPath, const std::wstring &target, DWORD *error)
{
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(tempPath.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        *error = GetLastError();
        if ((!isHeldError(*error) && *error != ERROR_ACCESS_DENIED) || attempt >= HELD_ATTEMPTS) {
            return false;
        }
        Sleep(HELD_RETRY_DELAY_MS);
    }
}

// Gives the temp file the original's kept attributes and creation time
// (where the file system keeps one; a new one is no loss).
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

// May this process write the file? A rename replaces a read-only file as
// readily as any other, so ask before anything is written: the attribute,
// then the permissions and other programs' sharing, by an open for writing.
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

// ---- Whole files --------------------------------------------------------------------

int writeWholeFile(const char *path, const unsigned char *data, std::size_t size,
                   const FileState *mustNotBe, ErrorText *why)
{
    std::wstring name;
    if (!toSystem(path, &name, why)) {
        return WRITE_REFUSED;
    }
    // A rename onto a device name would fail at the very end, or write to
    // the device; opening it would wait on a port or a console.
    if (namesDevice(name)) {
        setReasonText(why, "it is not a regular file");
        return WRITE_REFUSED;
    }
    // An existing file is looked at through its own handle: what it is,
    // whether it is the level, and (through links) where it really is, so
    // the new file replaces that one and a link stays a link. A name that
    // leads nowhere gets a new file under that name; for a symbolic link to
    // nothing that means the link itself is replaced by the file (other
    // systems create the file behind the link), which loses nothing.
    std::wstring target = name;
    BY_HANDLE_FILE_INFORMATION original;
    memset(&original, 0, sizeof original);
    HANDLE file = INVALID_HANDLE_VALUE;
    FileState state;
    const int described = openDescribed(name, FILE_READ_ATTRIBUTES, &file, &state, why);
    if (described == FILE_FAILED) {
        return WRITE_REFUSED;
    }
    const bool exists = described == FILE_DONE;
    if (exists) {
        DWORD error = 0;
        bool refused = true;
        if (mustNotBe != nullptr && sameFile(state, *mustNotBe)) {
            setReasonText(why, "it is the level file itself");
        } else if (state.kind != FILE_KIND_REGULAR) {
            setReasonText(why, state.kind == FILE_KIND_FOLDER ? "it is a folder" : "it is not a regular file");
        } else if (!GetFileInformationByHandle(file, &original) || !finalPath(file, name, &target, &error)) {
            setReason(why, nullptr, error != 0 ? error : GetLastError());
        } else {
            refused = false;
        }
        CloseHandle(file);
        if (refused) {
            return WRITE_REFUSED;
        }
        target = systemForm(target);
        if (!mayWrite(target, original.dwFileAttributes, why)) {
            return WRITE_REFUSED;
        }
    }

    holdSignals();
    removeLeftoverTemps(folderOf(target));
    std::wstring tempPath;
    const HANDLE temp = createTemp(folderOf(target), nameOf(target), &tempPath);
    if (temp == INVALID_HANDLE_VALUE) {
        setReason(why, nullptr, GetLastError());
        releaseSignals();
        return WRITE_REFUSED;
    }
    const char *failedStep = nullptr;
    DWORD error = 0;
    if (!writeAll(temp, data, size)) {
        failedStep = "write";
        error = GetLastError();
    } else if (exists && !takeAttributes(temp, original)) {
        failedStep = "set attributes";
        error = GetLastError();
    }
    if (failedStep == nullptr && !moveIntoPlace(tempPath, target, &error)) {
        failedStep = "rename";
    }
    if (failedStep != nullptr) {
        DeleteFileW(tempPath.c_str());  // gone once the handle is closed
    }
    // Renamed already, while still open so that no leftover search takes it
    // for a killed run's: a write error shows in WriteFile, not in the
    // close, which frees only the handle.
    CloseHandle(temp);
    releaseSignals();
    if (failedStep != nullptr) {
        setReason(why, failedStep, error);
        return WRITE_FAILED;
    }
    return WRITE_DONE;
}

// ---- Replacing a file's head ------------------------------------------------------------

// Copies `length` bytes from `from` at `offset` to the end of `to` through
// a buffer of IO_CHUNK bytes. A source that ends early has been cut short
// by someone else: *shrank is set.
static bool copyRange(HANDLE from, std::uint64_t offset, HANDLE to, std::uint64_t length, bool *shrank)
{
    *shrank = false;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[IO_CHUNK]);
    if (!buffer) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    while (length > 0) {
        const std::size_t piece = length > IO_CHUNK ? IO_CHUNK : static_cast<std::size_t>(length);
        const long long got = readAt(from, offset, buffer.get(), piece);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            *shrank = true;
            SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        if (!writeAll(to, buffer.get(), static_cast<std::size_t>(got))) {
            return false;
        }
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// Does the file behind `from` start with other bytes than `head`?
static bool headDiffers(HANDLE from, const unsigned char *head, std::size_t size, bool *differs)
{
    std::unique_ptr<unsigned char[]> old(new (std::nothrow) unsigned char[size > 0 ? size : 1]);
    if (!old) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    const long long got = readAt(from, 0, old.get(), size);
    if (got < 0) {
        return false;
    }
    if (static_cast<std::size_t>(got) != size) {
        SetLastError(ERROR_HANDLE_EOF);
        return false;
    }
    *differs = memcmp(old.get(), head, size) != 0;
    return true;
}

// Keeps the file at `target` (open as `from`) under `backupPath`, replacing
// any earlier backup in one step: a second name for the same file where the
// file system has hard links, a flushed copy where it has not.
static bool keepBackup(const std::wstring &target, HANDLE from, const BY_HANDLE_FILE_INFORMATION &original,
                       std::uint64_t size, const std::wstring &backupPath, const char **failedStep)
{
    const std::wstring folder = folderOf(backupPath);
    const std::wstring name = nameOf(backupPath);
    for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        const std::wstring linkPath = joinPath(folder, tempPrefix(name)) + randomSuffix(attempt);
        if (CreateHardLinkW(linkPath.c_str(), target.c_str(), nullptr)) {
            DWORD error = 0;
            if (!moveIntoPlace(linkPath, backupPath, &error)) {
                *failedStep = "keep the backup";
                DeleteFileW(linkPath.c_str());
                SetLastError(error);
                return false;
            }
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
            break;
        }
    }
    std::wstring copyPath;
    const HANDLE copy = createTemp(folder, name, &copyPath);
    if (copy == INVALID_HANDLE_VALUE) {
        *failedStep = "create the backup";
        return false;
    }
    bool shrank = false;
    bool done = copyRange(from, 0, copy, size, &shrank) && takeAttributes(copy, original) &&
                FlushFileBuffers(copy) != 0;
    DWORD error = GetLastError();
    if (done && !moveIntoPlace(copyPath, backupPath, &error)) {
        done = false;
    }
    if (!done) {
        DeleteFileW(copyPath.c_str());
    }
    CloseHandle(copy);
    if (!done) {
        *failedStep = "write the backup";
        SetLastError(error);
        return false;
    }
    return true;
}

// Opens the file that is to be replaced so that no other program can
// write it while the handle is open: for reading and writing (which also
// asks whether this process may write it), shared for reading and for the
// rename only. Another copy of this tool rewriting the same file is kept
// out the same way, which orders two rewrites of one level. Waits a while
// for a program that has it open for writing now.
static HANDLE holdAgainstWriters(const std::wstring &path)
{
    return openWaitingForHolder(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                FILE_ATTRIBUTE_NORMAL);
}

// Is the held file still the one that was read, as it was read, and does
// the name the user gave still lead to it?
static bool stillAsRead(HANDLE held, const Replacement &r)
{
    FileState now;
    DWORD error = 0;
    if (!stateOfHandle(held, &now, &error) || !sameFileUnchanged(now, r.expected)) {
        return false;
    }
    std::wstring given;
    return toSystem(r.givenPath, &given, nullptr) && describeWide(given, &now, nullptr) == FILE_DONE &&
           sameFile(now, r.expected);
}

// Renames the temp file over the held target. A file that is open cannot
// be replaced by a rename on every Windows, so the hold is given up for the
// rename itself, right after the check. When another program has the target
// open just then, the rename waits and tries again, and every new try takes
// the hold back and checks again first: a write that came in meanwhile
// makes the replacement stop instead of being overwritten. *held is
// closed on return.
static int renameOverHeld(HANDLE *held, const std::wstring &tempPath, const std::wstring &target,
                          const Replacement &r, DWORD *error)
{
    for (int attempt = 1;; ++attempt) {
        if (*held == INVALID_HANDLE_VALUE) {
            *held = holdAgainstWriters(target);
            if (*held == INVALID_HANDLE_VALUE) {
                *error = GetLastError();
                return isMissingError(*error) ? REPLACE_CHANGED : REPLACE_FAILED;
            }
        }
        const bool unchanged = stillAsRead(*held, r);
        CloseHandle(*held);
        *held = INVALID_HANDLE_VALUE;
        if (!unchanged) {
            return REPLACE_CHANGED;
        }
        if (MoveFileExW(tempPath.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return REPLACE_DONE;
        }
        *error = GetLastError();
        if ((!isHeldError(*error) && *error != ERROR_ACCESS_DENIED) || attempt >= HELD_ATTEMPTS) {
            return REPLACE_FAILED;
        }
        Sleep(HELD_RETRY_DELAY_MS);
    }
}

static int replaceHeld(const Replacement &r, ErrorText *why)
{
    std::wstring target;
    if (!toSystem(r.target, &target, why)) {
        return REPLACE_FAILED;
    }
    const std::wstring folder = folderOf(target);
    const std::wstring name = nameOf(target);

    // A rename replaces a read-only file as readily as any other, so the
    // attribute is asked first; the hold then asks for the permissions and
    // keeps every other writer out from here on.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        setReason(why, nullptr, error);
        return isMissingError(error) ? REPLACE_CHANGED : REPLACE_FAILED;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        setReasonText(why, "the file is read-only");
        return REPLACE_FAILED;
    }
    // The bytes past the head come from the file itself, so it must be the
    // very file that was read, as it was read.
    HANDLE from = holdAgainstWriters(target);
    if (from == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        setReason(why, nullptr, error);
        return isMissingError(error) ? REPLACE_CHANGED : REPLACE_FAILED;
    }
    FileState current;
    BY_HANDLE_FILE_INFORMATION original;
    DWORD error = 0;
    if (!stateOfHandle(from, &current, &error) || !GetFileInformationByHandle(from, &original)) {
        setReason(why, nullptr, error != 0 ? error : GetLastError());
        CloseHandle(from);
        return REPLACE_FAILED;
    }
    if (!sameFileUnchanged(current, r.expected) ||
        (!r.wholeFile && r.tailFrom == nullptr && r.headSize > r.expected.size)) {
        CloseHandle(from);
        return REPLACE_CHANGED;
    }
    // A restore takes the bytes past the head from the backup instead.
    HANDLE tail = from;
    std::uint64_t tailBytes = keptTailSize(r);
    if (r.tailFrom != nullptr) {
        std::wstring tailPath;
        FileState tailState;
        DWORD tailError = 0;
        tail = toSystem(r.tailFrom, &tailPath, why) ? openExisting(tailPath, GENERIC_READ) : INVALID_HANDLE_VALUE;
        if (tail == INVALID_HANDLE_VALUE || !stateOfHandle(tail, &tailState, &tailError) ||
            !sameFileUnchanged(tailState, r.tailFromExpected) || r.headSize > r.tailFromExpected.size) {
            if (tail != INVALID_HANDLE_VALUE) {
                CloseHandle(tail);
            }
            CloseHandle(from);
            setReasonText(why, std::string(r.tailFrom) + " was changed by another program since it was read");
            return REPLACE_FAILED;
        }
        tailBytes = r.tailFromExpected.size - r.headSize;
    }

    removeLeftoverTemps(folder);
    std::wstring tempPath;
    const HANDLE temp = createTemp(folder, name, &tempPath);
    if (temp == INVALID_HANDLE_VALUE) {
        setReasonText(why, "cannot create a temporary file in " + displayForm(folder) + ": " +
                               errorText(GetLastError()));
        if (tail != from) {
            CloseHandle(tail);
        }
        CloseHandle(from);
        return REPLACE_FAILED;
    }

    int outcome = REPLACE_DONE;
    bool shrank = false;
    const char *failedStep = nullptr;
    if (!writeAll(temp, r.head, r.headSize) ||
        !copyRange(tail, r.headSize, temp, tailBytes, &shrank)) {
        failedStep = "write";
    } else if (!takeAttributes(temp, original)) {
        failedStep = "set attributes";
    } else if (!FlushFileBuffers(temp)) {
        failedStep = "sync";
    }
    error = GetLastError();
    if (tail != from) {
        CloseHandle(tail);
    }
    // A restore keeps what it replaces whatever it is, so it can be undone.
    bool backupWanted = r.tailFrom != nullptr && r.backupPath != nullptr;
    std::wstring backupPath;
    if (failedStep == nullptr && r.backupPath != nullptr) {
        if (!toSystem(r.backupPath, &backupPath, why)) {
            failedStep = "name the backup";
            error = ERROR_INVALID_NAME;
        } else if (r.wholeFile && r.headSize != r.expected.size) {
            backupWanted = true;  // new whole contents of another size differ without a look
        } else if (!backupWanted && !headDiffers(from, r.head, r.headSize, &backupWanted)) {
            failedStep = "compare with the backup";
            error = GetLastError();
        }
    }
    if (shrank) {
        outcome = REPLACE_CHANGED;
    } else if (failedStep == nullptr && backupWanted &&
               !keepBackup(target, from, original, r.expected.size, backupPath, &failedStep)) {
        error = GetLastError();
    }
    // The temp file is renamed while it is still open, so a run that looks
    // for leftovers in between cannot take it for one; its bytes are on
    // disk already, so closing it can lose nothing.
    if (outcome == REPLACE_DONE && failedStep == nullptr) {
        const int renamed = renameOverHeld(&from, tempPath, target, r, &error);
        if (renamed == REPLACE_CHANGED) {
            outcome = REPLACE_CHANGED;
        } else if (renamed == REPLACE_FAILED) {
            failedStep = "rename";
        }
    }
    if (from != INVALID_HANDLE_VALUE) {
        CloseHandle(from);
    }
    if (outcome != REPLACE_DONE || failedStep != nullptr) {
        DeleteFileW(tempPath.c_str());
    }
    CloseHandle(temp);
    if (outcome != REPLACE_DONE) {
        return outcome;
    }
    if (failedStep != nullptr) {
        setReason(why, failedStep, error);
        return REPLACE_FAILED;
    }
    return REPLACE_DONE;
}

int replaceFileHead(const Replacement &replacement, ErrorText *why)
{
    holdSignals();
    const int outcome = replaceHeld(replacement, why);
    releaseSignals();
    return outcome;
}

// ---- Dry runs and write paths ----------------------------------------------------------
// No link is followed by hand: the system resolves what it can. The dry
// run's check takes and drops the same hold the rewrite takes.

int resolveWritePath(const char *path, std::string *resolved, ErrorText *why)
{
    const int found = resolvePath(path, resolved, why);
    if (found != FILE_MISSING) {
        return found;
    }
    std::wstring wide;
    if (!toSystem(path, &wide, why)) {
        return FILE_FAILED;
    }
    std::string folder;
    const int folderFound = resolvePath(displayForm(folderOf(wide)).c_str(), &folder, why);
    if (folderFound != FILE_DONE) {
        return folderFound;
    }
    *resolved = folder + "\\" + displayForm(nameOf(wide));
    return FILE_DONE;
}

int checkReplacement(const Replacement &r, ErrorText *why)
{
    std::wstring target;
    if (!toSystem(r.target, &target, why)) {
        return REPLACE_FAILED;
    }
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (!mayWrite(target, attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes, why)) {
        return REPLACE_FAILED;
    }
    // The hold the real rewrite takes: refused now, it would be refused then.
    HANDLE held = holdAgainstWriters(target);
    if (held == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (isMissingError(error)) {
            why->text[0] = '\0';
            return REPLACE_CHANGED;
        }
        if (isHeldError(error)) {
            setReasonText(why, "another program, or another kadromix run, has it open");
        } else {
            setReason(why, nullptr, error);
        }
        return REPLACE_FAILED;
    }
    const bool unchanged = stillAsRead(held, r);
    CloseHandle(held);
    if (!unchanged) {
        why->text[0] = '\0';
        return REPLACE_CHANGED;
    }
    return REPLACE_DONE;
}
