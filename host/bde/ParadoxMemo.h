#pragma once
// The reader of a Paradox memo file (.MB), the store of the BLOB fields (Memo, Blob, FmtMemo, OLE, Graphic)
// whose values do not fit in their record's leader.
//
// Layout: 4 KB blocks; each block starts with a type byte and a little-endian u16 count of its 4 KB chunks.
// Block 0 (type 00) is the file's header. A type 02 block holds one BLOB: u32 length at +3, u16 modification
// number at +7, the bytes from +9. A type 03 block holds up to 64 small BLOBs: after a 12-byte header, 64
// five-byte entries (at 12 + 5 * index): data offset / 16, 16-byte chunks, u16 modification number, bytes in the
// last chunk (1..16; 0 for a deleted entry); the data lies inside the block. Type 04 blocks are free.
//
// A record names its BLOB by the block's offset, with the low byte the index of a type 03 entry or 0xFF for a
// type 02 block, and gives its length; offset 0 keeps the whole value in the leader, whose bytes beyond it are
// zero. A value is handed over
// only whole: the block of the right type inside the file, past the header block, the entry in use, the
// length equal to the record's and, for a Memo, the leader equal to the data's first bytes. Paradox pads the
// file to the end of its last block; a file that stops where its data stops reads as well.

#include <cstdint>
#include <string>

#include "platform/Files.h"

namespace host {

class TPxMemoFile {
public:
    TPxMemoFile() = default;
    ~TPxMemoFile() { delete[] FChunk; }
    TPxMemoFile(const TPxMemoFile&) = delete;
    TPxMemoFile& operator=(const TPxMemoFile&) = delete;

    // False, with Why, when the file cannot be opened or is not a memo file.
    bool Open(const std::string& FileName, std::string& Why);
    void Close();
    bool IsOpen() const { return FFile.IsOpen(); }

    // Reads the value of a BLOB field: Field points at the field's LeaderBytes + 10 bytes in the record.
    // CheckLeader (a Memo) compares the leader with the data. False, with Why, when the value cannot be read
    // whole.
    bool Read(const std::uint8_t* Field, int LeaderBytes, bool CheckLeader, std::string& Data, std::string& Why);

private:
    bool ReadAt(std::int64_t Pos, void* Buffer, std::int64_t Count, std::string& Why);

    platform::TFile FFile;
    std::int64_t FSize = 0;
    // The last 4 KB chunk read, at FCachedChunk (-1: none), FChunkBytes long (less at the file's end).
    std::uint8_t* FChunk = nullptr;
    std::int64_t FCachedChunk = -1;
    std::int64_t FChunkBytes = 0;
};

// The same checks over a memo file held in memory (for tests and fuzzing of the layout).
bool ReadPxBlob(const std::string& MemoBytes, const std::uint8_t* Field, int LeaderBytes, bool CheckLeader,
                std::string& Data, std::string& Why);

}  // namespace host
