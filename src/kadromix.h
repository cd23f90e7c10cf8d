// kadromix.h - the level file tool: the level layout (size and section
// table), the section menu with its structure-file operations, the ranged
// value prompts and the vehicle type names. The dialogue and the menu are
// dialogue.cpp, the one section transfer section_transfer.cpp, the prompts
// value_prompts.cpp and the names vehicle_names.cpp, which the field editor
// (field_editor.h) calls.
//
// Facts relied on: a Syndicate level file is a fixed image of 116,010 bytes
// cut into eleven consecutive sections that cover it without gaps; nothing
// inside a section is interpreted. Structure-file operations return 0 when
// done and 1 when skipped; value prompts return 1 when a value was accepted
// and 0 when it was rejected.
#ifndef KADROMIX_KADROMIX_H
#define KADROMIX_KADROMIX_H

#include "backup_control.h"
#include "core/level_layout.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>

// LEVEL_FILE_SIZE, LevelSection and levelSections come from
// core/level_layout.h, shared with the web page.

// ---- Section menu and structure files -------------------------------------

// Reads keys until Esc, end of input (returned as Esc) or a key whose code
// lies in firstKey..lastKey; other keys are ignored without output.
int readMenuChoice(int firstKey, int lastKey);

// Runs the save/load menu on the borrowed level image until Esc; returns 0.
// Given the level file it came from, no section file that is that very file
// (through a link, a hard link or its own name) is ever written or read.
int editGlobalLevelParams(unsigned char *image, const FileState *levelFile = nullptr);
int saveStructureToFile(const char *defaultName, const unsigned char *block,
                        std::size_t blockLength, const FileState *levelFile = nullptr);
int loadStructureFromFile(const char *defaultName, unsigned char *block,
                          std::size_t blockLength, const FileState *levelFile = nullptr);

// ---- Section transfer ---------------------------------------------------------
// The one export and import of a block under the menu and the batch forms;
// only the reporting differs. A section file is written whole or not at all
// (see writeWholeFile) and read only when it is a regular file that is not
// the level file itself.

enum class SectionStatus {
    Done,
    Missing,  // import: no such file, the block is kept
    Refused,  // not created / not opened; `why` tells why
    Failed,   // export: writing failed; import: reading failed
};
constexpr SectionStatus SECTION_DONE = SectionStatus::Done;
constexpr SectionStatus SECTION_MISSING = SectionStatus::Missing;
constexpr SectionStatus SECTION_REFUSED = SectionStatus::Refused;
constexpr SectionStatus SECTION_FAILED = SectionStatus::Failed;

struct SectionTransfer {
    SectionStatus status;
    std::uint64_t fileSize;    // import: length of the section file
    std::size_t bytesUsed;     // import: leading bytes of the block it replaced
    std::size_t bytesChanged;  // import: of those, the ones that differ from before
    ErrorText why;
};

// `intoNewFolder`: the caller has just made the file's folder (see
// writeWholeFile's WriteExpect::newFile).
SectionTransfer exportBlock(const char *fileName, const unsigned char *block,
                            std::size_t blockLength, const FileState *levelFile, bool intoNewFolder = false);
// `mustBe`, when given, is the file the import must find there (one the
// caller has identified before): any other is refused before a byte of it
// is read, with NOT_THE_CHECKED_FILE as the reason.
extern const char NOT_THE_CHECKED_FILE[];
SectionTransfer importBlock(const char *fileName, unsigned char *block,
                            std::size_t blockLength, const FileState *levelFile,
                            const FileState *mustBe = nullptr);
// The same for a file the caller has opened (openFileForReading, `state`
// what it told), read from where it stands and left open.
SectionTransfer importOpenedBlock(FileHandle file, const FileState &state, unsigned char *block,
                                  std::size_t blockLength, const FileState *levelFile);

// ---- The dialogue ------------------------------------------------------------------

// The whole interactive run on one level: banner, usage when levelPath is
// null, reading the level, the top prompt, the section menu, the rewrite
// (keeping the previous contents as a backup of the kind `backup` names when
// they change, see rewriteLevelWithBackup) and the pause. Returns the exit code.
int runLevelDialogue(const char *levelPath, BackupControl backup);

// ---- Value prompts ----------------------------------------------------------

int getUsrUValue(std::int32_t min, std::int32_t max, std::int32_t *answer);
int getUsrFValue(float min, float max, float *answer);
int getUsr8bitUValueTo(std::int32_t min, std::int32_t max, unsigned char *dest);
int getUsr16bitUValueTo(std::int32_t min, std::int32_t max, unsigned char *dest);

// The same dialogues for what a field holds beyond them: whole numbers of
// up to 64 bits and their sign (a u8, an s8, a u4 above INT32_MAX), and
// 64-bit reals. The same words, the numbers printed in full ("%lld"/"%llu"
// and "%f" of a double); the same pre-set (the smaller of min - 1 and -1).
struct WideNumber {
    bool negative;
    std::uint64_t magnitude;  // of a negative number, its absolute value (2^63 for INT64_MIN)
};
int getUsrWideValue(WideNumber min, WideNumber max, WideNumber *answer);
int getUsrDValue(double min, double max, double *answer);

// ---- Vehicle type names ------------------------------------------------------

const char *getCarType(unsigned int code);

// ---- Word parsers ------------------------------------------------------------
// The prompts' number parsing, on one word already read (no separators in
// it). Each reads the longest prefix that forms a number and ignores what
// follows ("12abc" is 12). Returns 1 and stores the number when one that fits
// the type was read, otherwise returns 0 and leaves *value as it was.

// As scanf's "%i": optional sign, then "0x"/"0X" hexadecimal, a leading 0
// octal, or decimal. A lone "0x" is 0. A number outside the 32-bit signed
// range is not a number here, never a wrapped one.
int parseIntegerWord(const char *word, std::int32_t *value);

// As scanf's "%f" in the C locale (decimal or hexadecimal floats). NaN,
// infinities and numbers too large for a float are refused.
int parseRealWord(const char *word, float *value);

// The same for the wide prompts: "%i" with a magnitude of up to 64 bits
// (2^64 - 1, or 2^63 and more with a minus: the caller's range refuses
// those); "%lf", refusing NaN, infinities and overflow.
int parseWideWord(const char *word, WideNumber *value);
int parseDoubleWord(const char *word, double *value);

#endif
