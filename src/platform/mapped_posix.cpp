// platform/mapped_posix.cpp - files mapped for reading (mmap), and the one
// SIGBUS handler that keeps a file shrunk under its mapping from ending the
// process.
//
// Facts relied on: when a mapped file is truncated, the kernel takes the
// pages past its new end out of every mapping of it, private ones too, and
// the next read of one raises SIGBUS with si_addr inside the mapping;
// mmap(MAP_FIXED) of anonymous memory over those pages from the handler
// (mmap is a plain system call here) gives the read zeros when the handler
// returns. The table of mappings is the only state, written while SIGBUS
// is not expected for the slot being written (before its pointer is
// published, after it is withdrawn); the previous SIGBUS action is put back
// once no mapping is left, so a fault anywhere else ends the process as it
// always would.
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace {

struct MappingSlot {
    std::atomic<unsigned char *> start;  // null when the slot is free
    std::size_t length;                 // whole pages
    volatile std::sig_atomic_t damaged;
};

constexpr std::size_t MAPPING_SLOTS = 16;
MappingSlot mappingSlots[MAPPING_SLOTS];
std::size_t mappingsInUse = 0;
std::uintptr_t pageBytes = 0;  // taken when the first file is mapped, not in the handler
struct sigaction previousBusAction;

void onBusError(int, siginfo_t *info, void *)
{
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t page = pageBytes;
    // A fault names its address; a signal sent by kill names none.
    const bool fault = info->si_code > 0 && info->si_code != SI_KERNEL;
    for (MappingSlot &slot : mappingSlots) {
        unsigned char *start = slot.start.load();
        const auto from = reinterpret_cast<std::uintptr_t>(start);
        if (fault && start != nullptr && at >= from && at - from < slot.length) {
            // The file ended before this page: zeros from here to the end.
            const std::size_t offset = (at - from) - (at - from) % page;
            void *zeros = mmap(start + offset, slot.length - offset, PROT_READ,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zeros != MAP_FAILED) {
                slot.damaged = 1;
                return;
            }
        }
    }
    // None of ours: raised again with the action there was before, it
    // comes once this returns (a fault would also come again by itself).
    sigaction(SIGBUS, &previousBusAction, nullptr);
    raise(SIGBUS);
}

void setWhy(ErrorText *why, const char *text)
{
    snprintf(why->text, sizeof why->text, "%s", text);
}

}  // namespace

FileResult mapFileForReading(FileHandle file, std::uint64_t size, MappedFile *mapped, ErrorText *why)
{
    *mapped = MappedFile();
    if (pageBytes == 0) {
        pageBytes = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    }
    const auto page = static_cast<std::uint64_t>(pageBytes);
    if (size == 0 || size > SIZE_MAX - page) {
        setWhy(why, "it cannot be mapped");
        return FileResult::failed;
    }
    std::size_t free = MAPPING_SLOTS;
    for (std::size_t i = 0; i < MAPPING_SLOTS && free == MAPPING_SLOTS; ++i) {
        if (mappingSlots[i].start.load() == nullptr) {
            free = i;
        }
    }
    if (free == MAPPING_SLOTS) {
        setWhy(why, "too many files are mapped");
        return FileResult::failed;
    }
    if (mappingsInUse == 0) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGBUS, &action, &previousBusAction) != 0) {
            setWhy(why, strerror(errno));
            return FileResult::failed;
        }
    }
    const auto length = static_cast<std::size_t>(size);
    int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
    // One call puts the file's cached pages in place, instead of a fault
    // for every few of them as they are read.
    flags |= MAP_POPULATE;
#endif
    void *at = mmap(nullptr, length, PROT_READ, flags, static_cast<int>(file), 0);
    if (at == MAP_FAILED) {
        setWhy(why, strerror(errno));
        if (mappingsInUse == 0) {
            sigaction(SIGBUS, &previousBusAction, nullptr);
        }
        return FileResult::failed;
    }
    MappingSlot &slot = mappingSlots[free];
    slot.length = static_cast<std::size_t>((size + page - 1) / page * page);
    slot.damaged = 0;
    slot.start.store(static_cast<unsigned char *>(at));
    ++mappingsInUse;
    mapped->bytes = static_cast<const unsigned char *>(at);
    mapped->size = length;
    mapped->slot = free;
    return FileResult::done;
}

bool mappedFileIntact(const MappedFile &mapped)
{
    return mapped.bytes == nullptr || mappingSlots[mapped.slot].damaged == 0;
}

void unmapFile(MappedFile *mapped)
{
    if (mapped->bytes == nullptr) {
        return;
    }
    MappingSlot &slot = mappingSlots[mapped->slot];
    slot.start.store(nullptr);
    munmap(const_cast<unsigned char *>(mapped->bytes), slot.length);
    if (--mappingsInUse == 0) {
        sigaction(SIGBUS, &previousBusAction, nullptr);
    }
    *mapped = MappedFile();
}
