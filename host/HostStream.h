#pragma once
// The host's stream: a run of bytes with a position, read and written in pieces. BLOB fields are read and
// written through streams that datasets hand out (TDataSet::CreateBlobStream).
//
// Positions and sizes are 64-bit. Read and Write report short transfers through their counts and never
// raise for them; a negative position never reads or writes anything.

#include <cstdint>

namespace host {

// Seek origins.
constexpr std::uint16_t soFromBeginning = 0;
constexpr std::uint16_t soFromCurrent = 1;
constexpr std::uint16_t soFromEnd = 2;

class TStream {
public:
    TStream() = default;
    virtual ~TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Bytes read or written, 0 .. Count.
    virtual std::int32_t Read(void* Buffer, std::int32_t Count) = 0;
    virtual std::int32_t Write(const void* Buffer, std::int32_t Count) = 0;
    // Origin soFromBeginning, soFromCurrent or soFromEnd; returns the new position.
    virtual std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) = 0;
    virtual void SetSize(std::int64_t NewSize) = 0;

    std::int64_t GetPosition() { return Seek(0, soFromCurrent); }
    void SetPosition(std::int64_t Position) { Seek(Position, soFromBeginning); }
    // The end position; by default found by seeking to the end and back.
    virtual std::int64_t GetSize();
};

inline std::int64_t TStream::GetSize() {
    const std::int64_t Position = Seek(0, soFromCurrent);
    const std::int64_t Size = Seek(0, soFromEnd);
    Seek(Position, soFromBeginning);
    return Size;
}

}  // namespace host
