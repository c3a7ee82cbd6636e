// The local BLOB stream: the open mode decides what it lets through to its compressed stream, writes mark it
// changed, positions and sizes are 64-bit, and it lets its two streams go in a safe order.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRStream.h"
#include "engine/storage/KVRLocalBLOBStream.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using disktest::CodeOf;
using Bytes = std::vector<std::uint8_t>;

// Exercises the local BLOB stream, which owns a base stream and a compressed BLOB stream over that
// base. Open first stores the content through a separate compressed writer, then hands the base
// and a fresh compressed stream to the local stream, so each test starts from a stored BLOB.
// ReadAt and Slice compare what the stream reads back with the plain bytes. The tests cover what
// read-only mode refuses, how writes and size changes set Modified, positions beyond 32 bits, and
// the order in which the two owned streams are destroyed, which two logging subclasses record.
constexpr std::int32_t ColumnNo = 3;

Bytes Plain(std::size_t N) {
    Bytes V(N);
    // Values cycle through 0..250 and shift by 3 every thousand bytes, so different blocks hold
    // different bytes; for example I = 2005 gives 2005 % 251 = 248, plus 2 * 3, which is 254.
    for (std::size_t I = 0; I < N; ++I) V[I] = static_cast<std::uint8_t>(I % 251 + (I / 1000) * 3);
    return V;
}

TKVRCompressedBLOBDescriptor Settings(std::uint8_t Algorithm) {
    TKVRCompressedBLOBDescriptor D;
    D.CompressionAlgorithm = Algorithm;
    // An uncompressed BLOB gets mode 0 and every other algorithm mode 6; with a 4096-byte block
    // the 10000- and 20000-byte contents span several blocks.
    D.CompressionMode = Algorithm == cmpNone ? 0 : 6;
    D.BlockSize = 4096;
    return D;
}

// A local stream opened in Mode over a base stream that holds Content already stored with Algorithm (a new
// BLOB when Content is empty).
std::unique_ptr<TKVRLocalBLOBStream> Open(std::uint8_t Algorithm, const Bytes& Content, std::uint16_t Mode,
                                          std::unique_ptr<TKVRStream> Base = std::make_unique<TKVRMemoryStream>()) {
    TKVRCompressedBLOBDescriptor D = Settings(Algorithm);
    if (!Content.empty()) {
        // The writer lives only inside this block, so it is gone before the stream that the test
        // uses is built over the same base.
        TKVRCompressedBLOBStream Writer(*Base, false, true, D);
        EXPECT_EQ(Writer.Write(Content.data(), static_cast<std::int32_t>(Content.size())), static_cast<std::int32_t>(Content.size()));
        // The descriptor is taken after the write and replaces D, so the stream built next
        // describes the data as stored.
        D = Writer.Descriptor();
    }
    // The third argument is true only for a new, empty BLOB, and the writer above passed true for
    // the BLOB it created.
    auto Compressed = std::make_unique<TKVRCompressedBLOBStream>(*Base, false, Content.empty(), D);
    // The local stream takes ownership of both streams and gets no cursor, which the first test
    // checks as Cursor() == nullptr.
    return std::make_unique<TKVRLocalBLOBStream>(std::move(Base), std::move(Compressed), nullptr, Mode, ColumnNo);
}

Bytes ReadAt(TKVRStream& S, std::int64_t Position, std::int32_t Count) {
    // The seek must land exactly on Position, and the buffer is then cut to the count Read
    // returns, so a read near the end yields fewer bytes than Count.
    EXPECT_EQ(S.Seek(Position, soFromBeginning), Position);
    Bytes B(static_cast<std::size_t>(Count));
    B.resize(static_cast<std::size_t>(S.Read(B.data(), Count)));
    return B;
}

Bytes Slice(const Bytes& B, std::size_t From, std::size_t Count) {
    // There is no bounds check, so callers keep From + Count within B.
    return Bytes(B.begin() + static_cast<std::ptrdiff_t>(From), B.begin() + static_cast<std::ptrdiff_t>(From + Count));
}

TEST(KVRLocalBLOBStream, ReadOnlyRefusesChangesAndReads) {
    const Bytes Content = Plain(20000);
    // The uncompressed path and the zlib path must pass the same checks.
    for (const std::uint8_t Algorithm : {cmpNone, cmpZLIB}) {
        SCOPED_TRACE(CompressionAlgorithmNames[Algorithm]);
        auto S = Open(Algorithm, Content, bomRead);
        EXPECT_EQ(S->OpenMode(), bomRead);
        EXPECT_FALSE(S->Writable());
        EXPECT_EQ(S->FieldNo(), ColumnNo);
        EXPECT_EQ(S->Cursor(), nullptr);
        EXPECT_EQ(S->Owner, nullptr);
        // The base size is kept so that the refused writes and size changes can be shown to leave
        // the base untouched.
        const std::int64_t BaseSize = S->BaseStream().GetSize();

        EXPECT_EQ(S->GetSize(), 20000);
        EXPECT_EQ(ReadAt(*S, 0, 100), Slice(Content, 0, 100));
        // The range 9000..14000 crosses the block boundary at 12288, that is 3 * 4096.
        EXPECT_EQ(ReadAt(*S, 9000, 5000), Slice(Content, 9000, 5000)) << "across block ends";
        // Seeking -10 from the end of 20000 bytes gives 19990, so a 50-byte read returns only the
        // 10 bytes that are left.
        EXPECT_EQ(S->Seek(-10, soFromEnd), 19990);
        Bytes Tail(50);
        EXPECT_EQ(S->Read(Tail.data(), 50), 10);
        EXPECT_EQ(S->Read(Tail.data(), 50), 0) << "at the end";

        std::string Message;
        EXPECT_EQ(CodeOf([&] { S->Write("x", 1); }, &Message), errBlobStreamWriteReadOnly);
        EXPECT_NE(Message.find("Cannot write to read only stream"), std::string::npos) << Message;
        // In read mode even a write of zero bytes raises, whereas the writable modes accept it as
        // a no-op.
        EXPECT_EQ(CodeOf([&] { S->Write("x", 0); }), errBlobStreamWriteReadOnly);
        // A size smaller than the content, a positive size and a larger size all raise the same
        // code.
        for (const std::int64_t Size : {std::int64_t(0), std::int64_t(5), std::int64_t(30000)})
            EXPECT_EQ(CodeOf([&] { S->SetSize(Size); }), errBlobStreamSizeReadOnly) << Size;
        EXPECT_FALSE(S->Modified);
        EXPECT_EQ(S->GetSize(), 20000);
        EXPECT_EQ(S->BaseStream().GetSize(), BaseSize);
        EXPECT_EQ(ReadAt(*S, 0, 20000), Content);
    }
}

TEST(KVRLocalBLOBStream, WritableModesForwardAndMarkTheStreamChanged) {
    const Bytes Content = Plain(10000);
    for (const std::uint16_t Mode : {bomWrite, bomReadWrite})
        for (const std::uint8_t Algorithm : {cmpNone, cmpZLIB}) {
            SCOPED_TRACE(std::string(CompressionAlgorithmNames[Algorithm]) + (Mode == bomWrite ? " write" : " read-write"));
            auto S = Open(Algorithm, {}, Mode);
            EXPECT_TRUE(S->Writable());
            EXPECT_EQ(S->Write(Content.data(), 0), 0);
            EXPECT_FALSE(S->Modified) << "a write of no bytes changes nothing";
            // Writing 6000 bytes and then 4000 bytes crosses a block boundary inside each write.
            EXPECT_EQ(S->Write(Content.data(), 6000), 6000);
            EXPECT_TRUE(S->Modified);
            EXPECT_EQ(S->Write(Content.data() + 6000, 4000), 4000);
            EXPECT_EQ(S->GetSize(), 10000);
            // The descriptor of the compressed stream is checked as well as GetSize, so the length
            // must reach the layer below.
            EXPECT_EQ(S->CompressedStream().Descriptor().UncompressedSize, 10000);
            EXPECT_EQ(ReadAt(*S, 0, 10000), Content);
            S->SetSize(2500);
            EXPECT_EQ(S->GetSize(), 2500);
            // A read of 10000 bytes after cutting the size returns only the 2500 that remain.
            EXPECT_EQ(ReadAt(*S, 0, 10000), Slice(Content, 0, 2500));

            // A size change alone marks a stream changed.
            auto Sized = Open(Algorithm, Content, Mode);
            EXPECT_FALSE(Sized->Modified);
            EXPECT_EQ(ReadAt(*Sized, 4000, 10), Slice(Content, 4000, 10));
            EXPECT_FALSE(Sized->Modified) << "reading changes nothing";
            Sized->SetSize(0);
            EXPECT_TRUE(Sized->Modified);
            EXPECT_EQ(Sized->GetSize(), 0);
        }
}

TEST(KVRLocalBLOBStream, PositionsAndSizesPast4GB) {
    // This is above 2^32 (about 4.29e9), so any position held in 32 bits would show up here.
    constexpr std::int64_t Huge = 5'000'000'123;
    // Plain bytes over a temporary stream that has moved to a (sparse) file.
    auto Base = std::make_unique<TKVRTemporaryStream>();
    // A 16-byte spill limit is below the 20 bytes written next, so the base leaves memory before
    // its size grows.
    Base->SpillLimit = 16;
    auto S = Open(cmpNone, {}, bomReadWrite, std::move(Base));
    EXPECT_EQ(S->Write("0123456789abcdefghij", 20), 20);
    S->SetSize(Huge);
    EXPECT_EQ(S->GetSize(), Huge);
    // Without compression the size change reaches the base unchanged, which holds exactly Huge
    // bytes.
    EXPECT_EQ(S->BaseStream().GetSize(), Huge);
    EXPECT_EQ(S->Seek(-1, soFromEnd), Huge - 1);
    EXPECT_EQ(S->Write("Z", 1), 1);
    EXPECT_EQ(S->Seek(0, soFromCurrent), Huge);
    // The bytes between the 20 written ones and the Z read back as zero; the 23 bytes ending at
    // Huge are 22 zeros and then the Z at Huge - 1.
    Bytes Expected(23, 0);
    Expected.back() = 'Z';
    EXPECT_EQ(ReadAt(*S, Huge - 23, 100), Expected);
    // Position 10 of the written text is where 'a' starts.
    EXPECT_EQ(ReadAt(*S, 10, 5), (Bytes{'a', 'b', 'c', 'd', 'e'}));
    S->SetSize(7);
    EXPECT_EQ(S->GetSize(), 7);

    // A compressed stream takes any position without clamping it to its size.
    auto Z = Open(cmpZLIB, Plain(3000), bomRead);
    // A position of 2^40 is accepted even though the content holds only 3000 bytes.
    EXPECT_EQ(Z->Seek(std::int64_t(1) << 40, soFromBeginning), std::int64_t(1) << 40);
    EXPECT_EQ(Z->Seek(Huge, soFromCurrent), (std::int64_t(1) << 40) + Huge);
    Bytes Buffer(10);
    // Reading beyond the end yields 0 bytes rather than raising.
    EXPECT_EQ(Z->Read(Buffer.data(), 10), 0);
    // Seeking 2^42 back from 2^40 + Huge would give a negative position, and the stream returns 0,
    // so it stops at the start.
    EXPECT_EQ(Z->Seek(-(std::int64_t(1) << 42), soFromCurrent), 0);
    EXPECT_EQ(Z->GetSize(), 3000);
}

// A base stream and a compressed stream that note when they go; the compressed one looks at its base as it
// goes, as a stream with something left to flush would.
class TNotedBase : public TKVRMemoryStream {
public:
    explicit TNotedBase(std::vector<std::string>& Log) : FLog(Log) {}
    // Records "base" in the shared log when destroyed; the log must outlive this object.
    ~TNotedBase() override { FLog.push_back("base"); }

private:
    std::vector<std::string>& FLog;
};

class TNotedCompressed : public TKVRCompressedBLOBStream {
public:
    TNotedCompressed(TKVRStream& Base, std::vector<std::string>& Log)
        : TKVRCompressedBLOBStream(Base, false, true, Settings(cmpZLIB)), FBase(Base), FLog(Log) {}
    // Queries the base size during its own destruction, so the log line carries the base's size
    // only if the base still exists at that moment.
    ~TNotedCompressed() override { FLog.push_back("compressed over " + std::to_string(FBase.GetSize()) + " bytes"); }

private:
    TKVRStream& FBase;
    std::vector<std::string>& FLog;
};

TEST(KVRLocalBLOBStream, TheCompressedStreamGoesBeforeItsBase) {
    std::vector<std::string> Log;
    {
        auto Base = std::make_unique<TNotedBase>(Log);
        auto Compressed = std::make_unique<TNotedCompressed>(*Base, Log);
        // S lives on the stack of this block, so both of its streams are destroyed at the closing
        // brace, before the log is checked.
        TKVRLocalBLOBStream S(std::move(Base), std::move(Compressed), nullptr, bomWrite, ColumnNo);
        const Bytes Content = Plain(9000);
        S.Write(Content.data(), static_cast<std::int32_t>(Content.size()));
        const std::int64_t Stored = S.BaseStream().GetSize();
        ASSERT_GT(Stored, 0);
        // Log[0] is the base size seen while S was alive; Log[1] must repeat that number, so
        // nothing reached the base between this point and the compressed stream's destruction.
        Log.push_back(std::to_string(Stored));
    }
    // Exactly three entries are expected: the stored size, the compressed stream's line, and then
    // the base's.
    ASSERT_EQ(Log.size(), 3u);
    EXPECT_EQ(Log[1], "compressed over " + Log[0] + " bytes");
    EXPECT_EQ(Log[2], "base");
    // The same with a half-written block over a base that moved to a temporary file (ASan watches).
    auto Base = std::make_unique<TKVRTemporaryStream>();
    // A 100-byte spill limit sends the base out of memory early; 5000 bytes fill one 4096-byte
    // block and leave 904 bytes in a partial one.
    Base->SpillLimit = 100;
    auto S = Open(cmpZLIB, {}, bomWrite, std::move(Base));
    const Bytes Content = Plain(5000);
    S->Write(Content.data(), static_cast<std::int32_t>(Content.size()));
    // reset destroys the local stream while the partial block is still pending, and that must not
    // throw.
    EXPECT_NO_THROW(S.reset());
}

}  // namespace
