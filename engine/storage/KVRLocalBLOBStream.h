#pragma once
// TKVRLocalBLOBStream: a BLOB field's value as a stream of plain bytes, handed out by a table object's
// OpenBlobStream. It works through a compressed BLOB stream over a base stream holding the field's stored
// bytes, and adds what the cursor needs: the open mode, the cursor that opened it and the table column of
// the field. The table object reads the stored form back from it (BaseStream from the descriptor's
// StartPosition, and the compressed stream's descriptor) when the cursor closes a changed stream.
//
// Ownership: the local stream owns both streams; the cursor that opened it owns the local stream (its list of
// open streams) and frees it when the field is closed, the record posted or cancelled, or the table closed.
// The dataset component's stream that wraps it is linked through Owner, a plain link: the cursor tells the
// owner before it frees the local stream, and an owner that goes first clears the link and closes the field.
// A write or a size change marks the stream Modified itself, so content written without an owner is stored
// when the field is closed.
//
// The cursor remembers in the stream the field's slot of the record buffer it was opened on (the reference
// under which a table may cache the value while it is read): closing the stream frees that value even when
// another record has been read into the buffer since.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRStream.h"

class TKVRCursor;
class TKVRLocalBLOBStream;

// The dataset component's stream over a local stream.
class IKVRBlobStreamOwner {
public:
    // The cursor is about to free Stream: the owner drops its link and never touches it again.
    virtual void LocalStreamFreed(TKVRLocalBLOBStream& Stream) noexcept = 0;

protected:
    ~IKVRBlobStreamOwner() = default;
};

// How a BLOB field is opened.
enum TKVRBlobOpenMode : std::uint16_t {
    bomWrite = 0,      // the content is replaced
    bomRead = 1,       // read only
    bomReadWrite = 2,
};

class TKVRLocalBLOBStream : public TKVRStream {
public:
    // Takes both streams; CompressedStream works on BaseStream. Cursor may be nil (engine work).
    TKVRLocalBLOBStream(std::unique_ptr<TKVRStream> BaseStream, std::unique_ptr<TKVRCompressedBLOBStream> CompressedStream,
                        TKVRCursor* Cursor, std::uint16_t OpenMode, std::int32_t FieldNo);
    // The compressed stream goes first: it works on the base stream until its end.
    ~TKVRLocalBLOBStream() override;

    // 10116 "Cannot write to read only stream" in read-only mode; else the compressed stream's size.
    void SetSize(std::int64_t NewSize) override;
    std::int32_t Read(void* Buffer, std::int32_t Count) override;
    // 10115 "Cannot write to read only stream" in read-only mode; else forwarded.
    std::int32_t Write(const void* Buffer, std::int32_t Count) override;
    std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override;
    std::int64_t GetSize() override;

    std::uint16_t OpenMode() const { return FOpenMode; }
    bool Writable() const { return FOpenMode != bomRead; }
    // The table column of the field (its physical field number).
    std::int32_t FieldNo() const { return FFieldNo; }
    TKVRCursor* Cursor() const { return FCursor; }
    TKVRCompressedBLOBStream& CompressedStream() const { return *FCompressedStream; }
    // The stored bytes: the compressed stream's chain from its descriptor's StartPosition.
    TKVRStream& BaseStream() const { return *FBaseStream; }

    // The dataset component's stream over this one; nil until it sets it (see Ownership above).
    IKVRBlobStreamOwner* Owner = nullptr;

    // The field's slot in the record buffer the stream was opened on, as it was then (none remembered for a
    // slot larger than MaxRecordSlot bytes). RecordSlotSize 0: none.
    static constexpr std::int32_t MaxRecordSlot = 16;
    void RememberRecordSlot(const std::uint8_t* Slot, std::int32_t Size) {
        FRecordSlotSize = Size > 0 && Size <= MaxRecordSlot ? Size : 0;
        if (FRecordSlotSize > 0) std::memcpy(FRecordSlot.data(), Slot, std::size_t(FRecordSlotSize));
    }
    const std::uint8_t* RecordSlot() const { return FRecordSlot.data(); }
    std::int32_t RecordSlotSize() const { return FRecordSlotSize; }
    // Whether Slot (a slot of the same field) still holds the remembered reference.
    bool RecordSlotIs(const std::uint8_t* Slot) const {
        return std::memcmp(FRecordSlot.data(), Slot, std::size_t(FRecordSlotSize)) == 0;
    }

private:
    std::unique_ptr<TKVRStream> FBaseStream;
    std::unique_ptr<TKVRCompressedBLOBStream> FCompressedStream;
    TKVRCursor* FCursor;
    std::uint16_t FOpenMode;
    std::int32_t FFieldNo;
    std::array<std::uint8_t, MaxRecordSlot> FRecordSlot{};
    std::int32_t FRecordSlotSize = 0;
};
