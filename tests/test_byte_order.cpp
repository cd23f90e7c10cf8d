// test_byte_order.cpp - the byte-order writers and readers, buffer and
// stream forms, checked byte by byte against known layouts.
//
// Facts relied on: "le" is least significant byte first, "be" most
// significant first; 16-bit writers keep the low 16 bits of their number;
// a stream reader that meets the end keeps the bytes it read and counts the
// missing ones as 0 (see common.h).
#include "common.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// A temporary stream holding `bytes`, positioned at its start.
static FILE *streamHolding(const Bytes &bytes)
{
    FILE *stream = std::tmpfile();
    if (stream != nullptr) {
        if (!bytes.empty())  // fwrite's buffer must not be null, even for 0 bytes
            std::fwrite(bytes.data(), 1, bytes.size(), stream);
        std::rewind(stream);
    }
    return stream;
}

// Everything in the stream, read from its start.
static Bytes streamContents(FILE *stream)
{
    Bytes bytes;
    std::rewind(stream);
    int c;
    while ((c = std::fgetc(stream)) != EOF)
        bytes.push_back(static_cast<unsigned char>(c));
    return bytes;
}

// ---- Writers ----------------------------------------------------------------

struct WriteCase {
    const char *name;
    void (*toBuffer)(unsigned char *, std::uint32_t);
    void (*toStream)(FILE *, std::uint32_t);  // little-endian only: no big-endian stream writers
    std::uint32_t number;
    Bytes expected;
};
void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

const WriteCase littleEndianWriteCases[] = {
    {"Short", write_short_le_buf, write_short_le_file, 0x1234, {0x34, 0x12}},
    {"ShortKeepsLow16Bits", write_short_le_buf, write_short_le_file, 0x12345, {0x45, 0x23}},
    {"ShortAllOnes", write_short_le_buf, write_short_le_file, 0xFFFF, {0xFF, 0xFF}},
    {"Long", write_long_le_buf, write_long_le_file, 0x11223344, {0x44, 0x33, 0x22, 0x11}},
    {"LongTopBit", write_long_le_buf, write_long_le_file, 0x80000001, {0x01, 0x00, 0x00, 0x80}},
};

const WriteCase bigEndianWriteCases[] = {
    {"Short", write_short_be_buf, nullptr, 0x1234, {0x12, 0x34}},
    {"ShortKeepsLow16Bits", write_short_be_buf, nullptr, 0x12345, {0x23, 0x45}},
    {"Long", write_long_be_buf, nullptr, 0x11223344, {0x11, 0x22, 0x33, 0x44}},
    {"LongTopBit", write_long_be_buf, nullptr, 0x80000001, {0x80, 0x00, 0x00, 0x01}},
};

class ByteOrderBufferWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ByteOrderBufferWrite, GetsExactlyTheseBytes)
{
    const WriteCase &c = GetParam();
    // Guard bytes on both sides show a write that strays outside its field.
    Bytes buffer(c.expected.size() + 2, 0xEE);
    c.toBuffer(buffer.data() + 1, c.number);

    Bytes expected{0xEE};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    expected.push_back(0xEE);
    EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(LittleEndian, ByteOrderBufferWrite,
                         ::testing::ValuesIn(littleEndianWriteCases), CaseName());
INSTANTIATE_TEST_SUITE_P(BigEndian, ByteOrderBufferWrite,
                         ::testing::ValuesIn(bigEndianWriteCases), CaseName());

class ByteOrderStreamWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ByteOrderStreamWrite, GetsExactlyTheseBytesAtItsPosition)
{
    const WriteCase &c = GetParam();
    FILE *stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    std::fputc(0xEE, stream);
    c.toStream(stream, c.number);
    EXPECT_EQ(std::ftell(stream), static_cast<long>(1 + c.expected.size()));

    Bytes expected{0xEE};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(streamContents(stream), expected);
    std::fclose(stream);
}

INSTANTIATE_TEST_SUITE_P(LittleEndian, ByteOrderStreamWrite,
                         ::testing::ValuesIn(littleEndianWriteCases), CaseName());

// ---- Readers ----------------------------------------------------------------

struct ReadCase {
    const char *name;
    Bytes bytes;  // four bytes; 16-bit readers use the first two
    std::int64_t shortLe;
    std::int64_t longLe;
    std::int64_t longBe;
};
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

const ReadCase readCases[] = {
    {"Distinct", {0x44, 0x33, 0x22, 0x11}, 0x3344, 0x11223344, 0x44332211},
    {"AllOnesStayUnsigned", {0xFF, 0xFF, 0xFF, 0xFF}, 65535, 0xFFFFFFFF, 0xFFFFFFFF},
    {"TopBitAtEitherEnd", {0x01, 0x00, 0x00, 0x80}, 0x0001, 0x80000001, 0x01000080},
};

class ByteOrderRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ByteOrderRead, FromBuffer)
{
    const ReadCase &c = GetParam();
    EXPECT_EQ(std::int64_t{read_short_le_buf(c.bytes.data())}, c.shortLe);
    EXPECT_EQ(std::int64_t{read_long_le_buf(c.bytes.data())}, c.longLe);
    EXPECT_EQ(std::int64_t{read_long_be_buf(c.bytes.data())}, c.longBe);
}

TEST_P(ByteOrderRead, FromStreamConsumingOnlyItsBytes)
{
    const ReadCase &c = GetParam();
    FILE *stream = streamHolding(c.bytes);
    ASSERT_NE(stream, nullptr);

    EXPECT_EQ(std::int64_t{read_short_le_file(stream)}, c.shortLe);
    EXPECT_EQ(std::fgetc(stream), c.bytes[2]);

    std::rewind(stream);
    EXPECT_EQ(std::int64_t{read_long_le_file(stream)}, c.longLe);
    EXPECT_EQ(std::ftell(stream), 4L);
    std::fclose(stream);
}

INSTANTIATE_TEST_SUITE_P(Values, ByteOrderRead, ::testing::ValuesIn(readCases),
                         CaseName());

// ---- Stream readers meeting the end of the stream -----------------------------

struct ShortStreamCase {
    const char *name;
    Bytes available;
    std::int64_t shortLe;
    std::int64_t longLe;
};
void PrintTo(const ShortStreamCase &c, std::ostream *os) { *os << c.name; }

const ShortStreamCase shortStreamCases[] = {
    {"Empty", {}, 0, 0},
    {"OneByte", {0xAB}, 0x00AB, 0x000000AB},
    {"TwoBytes", {0xAB, 0xCD}, 0xCDAB, 0x0000CDAB},
    {"ThreeBytes", {0xAA, 0xBB, 0xCC}, 0xBBAA, 0x00CCBBAA},
};

class ByteOrderStreamEnd : public ::testing::TestWithParam<ShortStreamCase> {};

TEST_P(ByteOrderStreamEnd, ShortReaderKeepsWhatItGotAndSetsEof)
{
    const ShortStreamCase &c = GetParam();
    FILE *stream = streamHolding(c.available);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(std::int64_t{read_short_le_file(stream)}, c.shortLe);
    EXPECT_EQ(std::feof(stream) != 0, c.available.size() < 2);
    std::fclose(stream);
}

TEST_P(ByteOrderStreamEnd, LongReaderKeepsWhatItGotAndSetsEof)
{
    const ShortStreamCase &c = GetParam();
    FILE *stream = streamHolding(c.available);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(std::int64_t{read_long_le_file(stream)}, c.longLe);
    EXPECT_NE(std::feof(stream), 0);
    std::fclose(stream);
}

INSTANTIATE_TEST_SUITE_P(Values, ByteOrderStreamEnd, ::testing::ValuesIn(shortStreamCases),
                         CaseName());
