// level_writer.cpp - another program at work on a level while the tool
// rewrites it, for the race tests of the Windows build
// (tests/e2e/test_windows_races.py), run under wine.
//
//   level_writer.exe write LEVEL OFFSET BYTE COUNT
//   level_writer.exe read LEVEL [MS]
//   level_writer.exe replace LEVEL SOURCE MS
//   level_writer.exe shortname PATH
//
// The first three wait until the tool's temp file appears beside LEVEL
// (the rewrite has begun), then open LEVEL sharing everything, as most
// programs do, trying again while the open is refused for a sharing
// violation. "write" then writes COUNT bytes of value BYTE at OFFSET 150 ms
// after its open and closes the file 150 ms later; "read" only keeps the
// file open for MS ms (300 if not given), as a virus scanner or a viewer
// may. "replace" keeps it open for MS ms, then saves by rename as editors
// do: MoveFileExW(SOURCE, LEVEL, MOVEFILE_REPLACE_EXISTING), tried again
// while it is refused, and prints "replaced after N ms, M refused" (M the
// tries refused: another program held the level then). Prints "waiting"
// once it is looking for the temp file, then "opened after N ms", and
// exits 0; exits 1 with a line "failed REASON" when a step fails.
// "shortname" prints the short (8.3) name of PATH's last part.
//
// Facts relied on: the tool's temp file is named ".NAME.kadromix-XXXXXX"
// in the level's folder; share modes are enforced between processes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr ULONGLONG GIVE_UP_MS = 20000;

int fail(const char *reason, DWORD error)
{
    std::printf("failed %s (error %lu)\n", reason, static_cast<unsigned long>(error));
    return 1;
}

bool tempFileBeside(const std::wstring &level)
{
    const std::wstring::size_type slash = level.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"." : level.substr(0, slash);
    const std::wstring name = slash == std::wstring::npos ? level : level.substr(slash + 1);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\." + name + L".kadromix-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return true;
}

int printShortName(const std::wstring &path)
{
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetShortPathNameW(path.c_str(), buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        return fail("GetShortPathNameW", GetLastError());
    }
    std::wstring shortPath(buffer, length);
    const std::wstring::size_type slash = shortPath.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? shortPath : shortPath.substr(slash + 1);
    std::printf("%ls\n", name.c_str());
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc == 3 && std::wcscmp(argv[1], L"shortname") == 0) {
        return printShortName(argv[2]);
    }
    const bool writing = argc == 6 && std::wcscmp(argv[1], L"write") == 0;
    const bool reading = (argc == 3 || argc == 4) && std::wcscmp(argv[1], L"read") == 0;
    const bool replacing = argc == 5 && std::wcscmp(argv[1], L"replace") == 0;
    if (!writing && !reading && !replacing) {
        std::printf("failed usage: level_writer write LEVEL OFFSET BYTE COUNT | read LEVEL [MS] | "
                    "replace LEVEL SOURCE MS | shortname PATH\n");
        return 2;
    }
    const DWORD holdMs = replacing ? static_cast<DWORD>(_wtoi(argv[4]))
                         : reading && argc == 4 ? static_cast<DWORD>(_wtoi(argv[3]))
                                                : 300;
    const std::wstring level = argv[2];
    std::printf("waiting\n");
    std::fflush(stdout);
    const ULONGLONG start = GetTickCount64();
    while (!tempFileBeside(level)) {
        if (GetTickCount64() - start > GIVE_UP_MS) {
            return fail("no temp file appeared", 0);
        }
        Sleep(0);
    }
    const ULONGLONG seen = GetTickCount64();
    HANDLE file = INVALID_HANDLE_VALUE;
    for (;;) {
        file = CreateFileW(level.c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION || GetTickCount64() - start > GIVE_UP_MS) {
            return fail("open", error);
        }
        Sleep(1);
    }
    std::printf("opened after %llu ms\n", static_cast<unsigned long long>(GetTickCount64() - seen));
    std::fflush(stdout);
    if (!writing) {
        Sleep(holdMs);
        CloseHandle(file);
        if (replacing) {
            const ULONGLONG closed = GetTickCount64();
            unsigned long refused = 0;
            while (!MoveFileExW(argv[3], level.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                const DWORD error = GetLastError();
                if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
                    GetTickCount64() - start > GIVE_UP_MS) {
                    return fail("MoveFileExW", error);
                }
                ++refused;
                Sleep(1);
            }
            std::printf("replaced after %llu ms, %lu refused\n",
                        static_cast<unsigned long long>(GetTickCount64() - closed), refused);
        }
        return 0;
    }
    Sleep(150);
    if (writing) {
        LARGE_INTEGER offset;
        offset.QuadPart = _wtoi64(argv[3]);
        const std::vector<unsigned char> bytes(static_cast<std::size_t>(_wtoi(argv[5])),
                                               static_cast<unsigned char>(_wtoi(argv[4])));
        DWORD written = 0;
        if (!SetFilePointerEx(file, offset, nullptr, FILE_BEGIN) ||
            !WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size()) {
            const DWORD error = GetLastError();
            CloseHandle(file);
            return fail("write", error);
        }
    }
    Sleep(150);
    CloseHandle(file);
    return 0;
}
