// files_windows.cpp - files and paths on Windows: the crash-safe
// replacement of a file's contents.
//
// Facts relied on: MoveFileExW within one volume swaps the name over to the
// new file in one step, so the name always stands for the old or the new
// contents.
#include "platform.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // GetFinalPathNameByHandleW: Vista and later
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

// ---- Safe file replacement ---------------------------------------------------

// How long a replacement keeps trying while another program (a virus
// scanner, the search indexer, a backup tool) briefly holds the file open.
constexpr int MOVE_ATTEMPTS = 10;
constexpr DWORD MOVE_RETRY_DELAY_MS = 50;

// At most this many temp file names are tried before giving up.
constexpr unsigned TEMP_NAME_ATTEMPTS = 100;

// Large writes go out in pieces that fit WriteFile's DWORD count.
constexpr std::size_t WRITE_CHUNK = 1u << 20;

// Attributes of the original that the new file takes over. Read-only never
// gets here (such a file is refused), and the archive bit is set on purpose:
// the contents changed, so backups should pick the file up.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

static UINT fileCodePage()
{
    return AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}

// No MB_ERR_INVALID_CHARS: fopen converts the same way without it, and the
// name must lead to the file that fopen read.
static bool toWide(const char *text, std::wstring &wide)
{
    const int length = MultiByteToWideChar(fileCodePage(), 0, text, -1, nullptr, 0);
    if (length <= 0) {
        return false;
    }
    wide.assign(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(fileCodePage(), 0, text, -1, &wide[0], length) != length) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(length - 1));
    return true;
}

// For messages only, so an unconvertible character may come out as '?'.
static std::string toNarrow(const std::wstring &wide)
{
    if (wide.empty()) {
        return std::string();
    }
    const int wideLength = static_cast<int>(wide.size());
    const int length = WideCharToMultiByte(fileCodePage(), 0, wide.data(), wideLength,
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::string();
    }
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(fileCodePage(), 0, wide.data(), wideLength, &narrow[0], length,
                        nullptr, nullptr);
    return narrow;
}

// The system's own one-line text for an error code, without the period and
// line end that FormatMessage puts after it.
static std::string errorText(DWORD error)
{
    char *buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char *>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text.assign(buffer, length);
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

static void setReason(char *reason, std::size_t reasonSize, const std::string &text)
{
    if (reasonSize > 0) {
        snprintf(reason, reasonSize, "%s", text.c_str());
    }
}

// A folder as the user would write it, without the \\?\ prefix that
// GetFinalPathNameByHandleW puts in front.
static std::string displayPath(const std::wstring &path)
{
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        return toNarrow(L"\\\\" + path.substr(8));
    }
    if (path.compare(0, 4, L"\\\\?\\") == 0) {
        return toNarrow(path.substr(4));
    }
    return toNarrow(path);
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    // Closes now, so that a failing close can be reported.
    bool close()
    {
        const bool closed = CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE handle_;
};

// The file a path leads to once symbolic links and junctions are followed,
// so that the link stays and its target's contents are replaced. Where the
// file system cannot tell (some network and RAM drives), the full path of
// the name itself is used.
static bool finalPath(HANDLE file, const std::wstring &name, std::wstring &target, DWORD &error)
{
    const DWORD needed = GetFinalPathNameByHandleW(file, nullptr, 0, VOLUME_NAME_DOS);
    if (needed > 0) {
        std::wstring buffer(needed, L'\0');
        const DWORD length = GetFinalPathNameByHandleW(file, &buffer[0], needed, VOLUME_NAME_DOS);
        if (length > 0 && length < needed) {
            buffer.resize(length);
            target = buffer;
            return true;
        }
    }
    const DWORD fullNeeded = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (fullNeeded == 0) {
        error = GetLastError();
        return false;
    }
    std::wstring buffer(fullNeeded, L'\0');
    const DWORD length = GetFullPathNameW(name.c_str(), fullNeeded, &buffer[0], nullptr);
    if (length == 0 || length >= fullNeeded) {
        error = GetLastError();
        return false;
    }
    buffer.resize(length);
    target = buffer;
    return true;
}

static bool writeAll(HANDLE file, const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(size < WRITE_CHUNK ? size : WRITE_CHUNK);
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

int replaceFileContents(const char *path, const unsigned char *data,
                        std::size_t size, char *reason, std::size_t reasonSize)
{
    std::wstring name;
    if (!toWide(path, name)) {
        setReason(reason, reasonSize, errorText(GetLastError()));
        return 1;
    }

    // Opened for its attributes only: this follows links, and with backup
    // semantics a folder opens too, so it can be named as what it is.
    std::wstring target;
    BY_HANDLE_FILE_INFORMATION original;
    {
        Handle file(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!file.valid()) {
            setReason(reason, reasonSize, errorText(GetLastError()));
            return 1;
        }
        if (GetFileType(file.get()) != FILE_TYPE_DISK) {
            setReason(reason, reasonSize, "not a regular file");
            return 1;
        }
        if (!GetFileInformationByHandle(file.get(), &original)) {
            setReason(reason, reasonSize, errorText(GetLastError()));
            return 1;
        }
        if (original.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            setReason(reason, reasonSize, "not a regular file");
            return 1;
        }
        // A rename replaces a read-only file as readily as any other, so
        // the attribute has to be asked before anything is written.
        if (original.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
            setReason(reason, reasonSize, "the file is read-only");
            return 1;
        }
        DWORD error = 0;
        if (!finalPath(file.get(), name, target, error)) {
            setReason(reason, reasonSize, errorText(error));
            return 1;
        }
    }
    // The permissions, or a program that holds the file open without
    // letting others write (the game itself, say), can still forbid it.
    {
        Handle probe(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!probe.valid()) {
            setReason(reason, reasonSize, errorText(GetLastError()));
            return 1;
        }
    }

    const std::wstring::size_type separator = target.find_last_of(L"\\/");
    const std::wstring folder = separator == std::wstring::npos ? L"." : target.substr(0, separator);
    const std::wstring fileName = separator == std::wstring::npos ? target : target.substr(separator + 1);

    // Beside the target, so that the final move stays on one volume and the
    // new file inherits the same folder permissions the old one did. The
    // name is the one other systems use, ".<name>.kadromix-...", so that a
    // leftover is recognised the same way everywhere. The process id keeps
    // two running copies apart, and CREATE_NEW never opens an existing file,
    // so the attempt number is all the rest of the name needs: a leftover of
    // a dead run that had the same id only costs one more attempt.
    const std::wstring tempStem = folder + L"\\." + fileName + L".kadromix-" +
                                  std::to_wstring(GetCurrentProcessId()) + L"-";
    std::wstring tempPath;
    HANDLE created = INVALID_HANDLE_VALUE;
    DWORD createError = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS && created == INVALID_HANDLE_VALUE; ++attempt) {
        tempPath = tempStem + std::to_wstring(attempt) + L".tmp";
        created = CreateFileW(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created == INVALID_HANDLE_VALUE) {
            createError = GetLastError();
            if (createError != ERROR_FILE_EXISTS && createError != ERROR_ALREADY_EXISTS) {
                break;
            }
        }
    }
    if (created == INVALID_HANDLE_VALUE) {
        setReason(reason, reasonSize,
                  "cannot create a temporary file in " + displayPath(folder) + ": " + errorText(createError));
        return 1;
    }
    Handle temp(created);

    const char *failedStep = nullptr;
    DWORD error = 0;
    if (!writeAll(temp.get(), data, size)) {
        failedStep = "write";
    } else {
        // Not every file system keeps a creation time; a new one is no loss.
        SetFileTime(temp.get(), &original.ftCreationTime, nullptr, nullptr);
        if (!FlushFileBuffers(temp.get())) {
            failedStep = "sync";
        }
    }
    if (failedStep != nullptr) {
        error = GetLastError();
    }
    if (!temp.close() && failedStep == nullptr) {
        failedStep = "close";
        error = GetLastError();
    }
    const DWORD kept = original.dwFileAttributes & KEPT_ATTRIBUTES;
    if (failedStep == nullptr && kept != 0 &&
        !SetFileAttributesW(tempPath.c_str(), kept | FILE_ATTRIBUTE_ARCHIVE)) {
        failedStep = "set attributes";
        error = GetLastError();
    }
    if (failedStep == nullptr) {
        for (int attempt = 1;; ++attempt) {
            if (MoveFileExW(tempPath.c_str(), target.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                break;
            }
            error = GetLastError();
            if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
                attempt >= MOVE_ATTEMPTS) {
                failedStep = "rename";
                break;
            }
            Sleep(MOVE_RETRY_DELAY_MS);
        }
    }
    if (failedStep != nullptr) {
        DeleteFileW(tempPath.c_str());
        setReason(reason, reasonSize, std::string(failedStep) + " failed: " + errorText(error));
        return 1;
    }
    return 0;
}
