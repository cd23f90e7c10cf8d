// core/patch.cpp - the format of a patch told by its first bytes, and
// making or applying one in the format it names.
//
// Facts relied on: a BPS patch starts with "BPS1", an IPS patch with
// "PATCH"; no other format is read or written here.
#include "core/patch.h"

#include <cstring>

PatchFormat patchFormatOf(const unsigned char *patch, std::size_t size)
{
    if (size >= 4 && memcmp(patch, "BPS1", 4) == 0) {
        return PATCH_FORMAT_BPS;
    }
    if (size >= 5 && memcmp(patch, "PATCH", 5) == 0) {
        return PATCH_FORMAT_IPS;
    }
    return PATCH_FORMAT_UNKNOWN;
}

bool makePatch(PatchFormat format, const unsigned char *source, std::size_t sourceSize,
               const unsigned char *target, std::size_t targetSize, std::vector<unsigned char> *patch,
               std::string *why, const PatchProgress *progress)
{
    patch->clear();
    switch (format) {
    case PATCH_FORMAT_BPS: return makeBpsPatch(source, sourceSize, target, targetSize, patch, why, progress);
    case PATCH_FORMAT_IPS: return makeIpsPatch(source, sourceSize, target, targetSize, patch, why);
    default: *why = "no such patch format"; return false;
    }
}

PatchResult applyPatch(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
               std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why,
               const PatchProgress *progress, PatchCheck check)
{
    switch (patchFormatOf(patch, patchSize)) {
    case PATCH_FORMAT_BPS: return applyBpsPatch(patch, patchSize, source, sourceSize, target, why, progress, check);
    case PATCH_FORMAT_IPS: return applyIpsPatch(patch, patchSize, source, sourceSize, target, why);
    default:
        target->clear();
        *why = "it is neither a BPS patch (BPS1) nor an IPS patch (PATCH)";
        return PATCH_BAD;
    }
}
