/*
 * Reads BLOB field values from a Paradox memo file, either through an open file with a one-chunk
 * cache (TPxMemoFile) or from the whole file held in memory (ReadPxBlob). Both hand ReadBlob a
 * reader callback, so the decoding and checks are shared. ReadBlob decodes the record's reference
 * and finds either a type 02 block holding one value or an entry of a type 03 block holding up to
 * 64 small ones. It checks every position against the file size before reading. Open must succeed
 * before Read, and Close resets the size and the cache.
 */
#include "host/bde/ParadoxMemo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "host/bde/ParadoxFormat.h"

namespace host {
namespace {

constexpr std::int64_t ChunkBytes = 4096;
constexpr std::int64_t SingleHeaderBytes = 9;      // type 02: type, chunks, length, modification number
constexpr std::int64_t SubHeaderBytes = 12;        // type 03, before the entries
constexpr std::int64_t SubEntries = 64;
constexpr std::int64_t SubEntryBytes = 5;
// 12 + 64 * 5 = 332, the first byte where a type 03 block's data may start.
constexpr std::int64_t SubDataStart = SubHeaderBytes + SubEntries * SubEntryBytes;

using TReadAt = std::function<bool(std::int64_t Pos, void* Buffer, std::int64_t Count, std::string& Why)>;

std::string Hex(std::uint32_t V) {
    char Text[16];
    std::snprintf(Text, sizeof Text, "0x%X", V);
    return Text;
}

// The value a record's BLOB field names; ReadAt reads Count bytes at Pos of a file of Size bytes.
bool ReadBlob(const TReadAt& ReadAt, std::int64_t Size, const std::uint8_t* Field, int LeaderBytes,
              bool CheckLeader, std::string& Data, std::string& Why) {
    Data.clear();
    const TPxBlobRef Ref = DecodePxBlobRef(Field, LeaderBytes);
    // Offset and Index both zero: the whole value lies in the leader; with a 20-byte leader and
    // length 5, bytes 5 to 19 must be zero.
    if (Ref.Offset == 0 && Ref.Index == 0) {
        if (Ref.Length > static_cast<std::uint32_t>(LeaderBytes)) {
            Why = "the record gives a length of " + std::to_string(Ref.Length) + " bytes with no memo block, beyond "
                  "its leader of " + std::to_string(LeaderBytes);
            return false;
        }
        // The leader beyond the value is zero: a length that stops short of the leader's text would hand
        // over a cut value.
        if (!IsPxBlank(Field + Ref.Length, LeaderBytes - static_cast<int>(Ref.Length))) {
            Why = "the record gives a length of " + std::to_string(Ref.Length) + " bytes, its leader holds more";
            return false;
        }
        Data.assign(reinterpret_cast<const char*>(Field), Ref.Length);
        return true;
    }
    // The first 4 KB chunk is the file's header block; the message shows the record's raw word.
    if (Ref.Offset < ChunkBytes) {
        Why = "the record points into the memo file's header block (offset " + Hex(Ref.Offset | Ref.Index) + ")";
        return false;
    }
    // The 3 bytes are the block type and the u16 chunk count that every block starts with.
    if (Ref.Offset % ChunkBytes != 0 || Ref.Offset + 3 > Size) {
        Why = "the record points outside the memo file's blocks (offset " + Hex(Ref.Offset) + ")";
        return false;
    }
    std::uint8_t Head[SubHeaderBytes] = {};
    // A type 02 header is 9 bytes; for type 03 only the type and chunk count are read here, the
    // entry separately below.
    const std::int64_t HeadBytes = Ref.Index == 0xFF ? SingleHeaderBytes : 3;
    if (Ref.Offset + HeadBytes > Size) {
        Why = "the memo file ends inside the block at " + Hex(Ref.Offset);
        return false;
    }
    if (!ReadAt(Ref.Offset, Head, HeadBytes, Why)) return false;
    const std::int64_t Chunks = Head[1] | Head[2] << 8;
    std::int64_t DataAt = 0;
    std::int64_t Length = 0;
    if (Ref.Index == 0xFF) {
        if (Head[0] != 0x02) {
            Why = "the block at " + Hex(Ref.Offset) + " has type " + std::to_string(Head[0]) + ", not 2";
            return false;
        }
        Length = LoadLE32(Head + 3);
        DataAt = Ref.Offset + SingleHeaderBytes;
        // Two chunks hold 8192 bytes, so a length of 8190 plus the 9-byte header is rejected.
        if (SingleHeaderBytes + Length > Chunks * ChunkBytes) {
            Why = "the block at " + Hex(Ref.Offset) + " is shorter than the BLOB it holds";
            return false;
        }
    } else {
        if (Head[0] != 0x03) {
            Why = "the block at " + Hex(Ref.Offset) + " has type " + std::to_string(Head[0]) + ", not 3";
            return false;
        }
        if (Ref.Index >= SubEntries) {
            Why = "the record names entry " + std::to_string(Ref.Index) + " of the block at " + Hex(Ref.Offset) +
                  ", which has 64";
            return false;
        }
        std::uint8_t Entry[SubEntryBytes];
        const std::int64_t EntryAt = Ref.Offset + SubHeaderBytes + SubEntryBytes * Ref.Index;
        if (EntryAt + SubEntryBytes > Size) {
            Why = "the memo file ends inside the block at " + Hex(Ref.Offset);
            return false;
        }
        if (!ReadAt(EntryAt, Entry, SubEntryBytes, Why)) return false;
        // Entry bytes: start in 16-byte units, count of 16-byte units, and the bytes used in the
        // last unit (1 to 16); 0x15, 3 and 5 give start 336 and length 2 * 16 + 5 = 37.
        const std::int64_t Start = Entry[0] * std::int64_t{16};
        const std::int64_t Sixteens = Entry[1];
        const std::int64_t Last = Entry[4];
        if (Entry[0] == 0 || Sixteens == 0 || Last == 0 || Last > 16) {
            Why = "entry " + std::to_string(Ref.Index) + " of the block at " + Hex(Ref.Offset) + " is not in use";
            return false;
        }
        Length = (Sixteens - 1) * 16 + Last;
        // The data must lie after the entry table and within the block's first chunk.
        if (Start < SubDataStart || Start + Length > ChunkBytes) {
            Why = "entry " + std::to_string(Ref.Index) + " of the block at " + Hex(Ref.Offset) +
                  " points outside its block";
            return false;
        }
        DataAt = Ref.Offset + Start;
    }
    // The record's own length must agree with the one the memo file gives.
    if (Length != static_cast<std::int64_t>(Ref.Length)) {
        Why = "the record gives a length of " + std::to_string(Ref.Length) + " bytes, the memo file holds " +
              std::to_string(Length);
        return false;
    }
    if (DataAt + Length > Size) {
        Why = "the memo file ends before the BLOB at " + Hex(Ref.Offset) + " does";
        return false;
    }
    Data.resize(static_cast<std::size_t>(Length));
    // A zero length skips the read and returns an empty value.
    if (Length > 0 && !ReadAt(DataAt, Data.data(), Length, Why)) {
        Data.clear();
        return false;
    }
    if (CheckLeader) {
        // Only the leader's length is compared, or the whole value when it is shorter.
        const std::size_t Compared = std::min<std::size_t>(Data.size(), static_cast<std::size_t>(LeaderBytes));
        if (std::memcmp(Data.data(), Field, Compared) != 0) {
            Data.clear();
            Why = "the memo's text in the memo file does not begin with the text in its record";
            return false;
        }
    }
    return true;
}

}  // namespace

bool TPxMemoFile::Open(const std::string& FileName, std::string& Why) {
    Close();
    // The chunk buffer is made once and kept across Close, so later Opens reuse it.
    if (!FChunk) FChunk = new std::uint8_t[ChunkBytes];
    if (!FFile.OpenPlain(FileName, platform::TFile::TPlainOpen::Read) || !FFile.GetSize(FSize)) {
        Why = platform::SysErrorMessage(platform::GetLastError());
        FFile.Close();
        return false;
    }
    std::uint8_t Head[3] = {};
    // A memo file's header block starts with type byte 0; when ReadAt failed, its reason is kept.
    if (FSize < static_cast<std::int64_t>(sizeof Head) || !ReadAt(0, Head, sizeof Head, Why) || Head[0] != 0) {
        if (Why.empty()) Why = "the file does not begin with a memo file's header block";
        FFile.Close();
        return false;
    }
    return true;
}

void TPxMemoFile::Close() {
    FFile.Close();
    FSize = 0;
    // -1 marks no cached chunk; Open calls Close first, so a new file never serves the previous
    // file's chunk.
    FCachedChunk = -1;
}

bool TPxMemoFile::ReadAt(std::int64_t Pos, void* Buffer, std::int64_t Count, std::string& Why) {
    // A read inside one 4 KB chunk goes through the chunk cache: the header, entries and data of a type 03
    // block, which neighbouring records share, cost one read of the file.
    const std::int64_t Chunk = Pos / ChunkBytes * ChunkBytes;
    // Pos 4100 with Count 20 falls inside chunk 4096 and uses the cache; Pos 4090 with Count 20
    // crosses into the next chunk and is read directly.
    if (Count <= ChunkBytes && Pos + Count <= Chunk + ChunkBytes) {
        if (Chunk != FCachedChunk) {
            // Cleared before reading, so a failed read leaves no chunk marked as cached.
            FCachedChunk = -1;
            // The last chunk may be shorter than 4 KB.
            const std::int64_t Want = std::min(ChunkBytes, FSize - Chunk);
            std::int64_t Got = 0;
            if (Want <= 0 || !FFile.Read(FChunk, Chunk, Want, Got)) {
                Why = Want <= 0 ? std::string("the memo file ends early")
                                : platform::SysErrorMessage(platform::GetLastError());
                return false;
            }
            FChunkBytes = Got;
            FCachedChunk = Chunk;
        }
        // A read past the end of a short last chunk fails.
        if (Pos + Count > Chunk + FChunkBytes) {
            Why = "the memo file ends early";
            return false;
        }
        std::memcpy(Buffer, FChunk + (Pos - Chunk), static_cast<std::size_t>(Count));
        return true;
    }
    std::int64_t Done = 0;
    // Reads that cross chunks or exceed one go straight to the file and leave the cache as it is.
    if (!FFile.Read(Buffer, Pos, Count, Done)) {
        Why = platform::SysErrorMessage(platform::GetLastError());
        return false;
    }
    if (Done != Count) {
        Why = "the memo file ends early";
        return false;
    }
    return true;
}

bool TPxMemoFile::Read(const std::uint8_t* Field, int LeaderBytes, bool CheckLeader, std::string& Data,
                       std::string& Why) {
    if (!IsOpen()) {
        Why = "the memo file is not open";
        return false;
    }
    // The callback reads through this file's cache; ReadBlob gets FSize as the file size.
    return ReadBlob([this](std::int64_t Pos, void* Buffer, std::int64_t Count,
                           std::string& W) { return ReadAt(Pos, Buffer, Count, W); },
                    FSize, Field, LeaderBytes, CheckLeader, Data, Why);
}

bool ReadPxBlob(const std::string& MemoBytes, const std::uint8_t* Field, int LeaderBytes, bool CheckLeader,
                std::string& Data, std::string& Why) {
    const auto Size = static_cast<std::int64_t>(MemoBytes.size());
    return ReadBlob(
        [&MemoBytes, Size](std::int64_t Pos, void* Buffer, std::int64_t Count, std::string& W) {
            // Every read is checked against the string's size before copying.
            if (Pos < 0 || Count < 0 || Pos + Count > Size) {
                W = "the memo file ends early";
                return false;
            }
            std::memcpy(Buffer, MemoBytes.data() + Pos, static_cast<std::size_t>(Count));
            return true;
        },
        Size, Field, LeaderBytes, CheckLeader, Data, Why);
}

}  // namespace host
