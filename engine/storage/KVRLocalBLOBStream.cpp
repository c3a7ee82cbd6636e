#include "engine/storage/KVRLocalBLOBStream.h"

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"

TKVRLocalBLOBStream::TKVRLocalBLOBStream(std::unique_ptr<TKVRStream> BaseStream,
                                         std::unique_ptr<TKVRCompressedBLOBStream> CompressedStream, TKVRCursor* Cursor,
                                         std::uint16_t OpenMode, std::int32_t FieldNo)
    : FBaseStream(std::move(BaseStream)),
      FCompressedStream(std::move(CompressedStream)),
      FCursor(Cursor),
      FOpenMode(OpenMode),
      FFieldNo(FieldNo) {}

TKVRLocalBLOBStream::~TKVRLocalBLOBStream() {
    FCompressedStream.reset();
    FBaseStream.reset();
}

void TKVRLocalBLOBStream::SetSize(std::int64_t NewSize) {
    if (!Writable()) throw EKVRException(errBlobStreamSizeReadOnly, "Cannot write to read only stream");
    FCompressedStream->SetSize(NewSize);
    // A writer that bypasses the dataset stream still gets its change stored.
    Modified = true;
}

std::int32_t TKVRLocalBLOBStream::Read(void* Buffer, std::int32_t Count) { return FCompressedStream->Read(Buffer, Count); }

std::int32_t TKVRLocalBLOBStream::Write(const void* Buffer, std::int32_t Count) {
    if (!Writable()) throw EKVRException(errBlobStreamWriteReadOnly, "Cannot write to read only stream");
    const std::int32_t Written = FCompressedStream->Write(Buffer, Count);
    if (Written > 0) Modified = true;
    return Written;
}

std::int64_t TKVRLocalBLOBStream::Seek(std::int64_t Offset, std::uint16_t Origin) {
    return FCompressedStream->Seek(Offset, Origin);
}

std::int64_t TKVRLocalBLOBStream::GetSize() { return FCompressedStream->GetSize(); }
