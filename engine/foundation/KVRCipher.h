#pragma once
// The cipher and hash classes behind the page cipher ids (KVRSecurity), and the chaining mode that runs a
// block cipher over a buffer.
//
// Chaining mode 0, the only mode (B = block size, E/D = the block cipher, F = ChainValue, which starts
// at StartValue):
//   whole block, enciphering:   C := E(P xor F);  F := C xor F
//   whole block, deciphering:   P := D(C) xor F;  F := C xor F
//   final n < B bytes, both:    K := E(F);  out := in xor K[0..n);  F := K xor F
// This is not CBC: the chain value is the running xor of the ciphertext blocks with the start value.
//
// Keying from a password (InitKey): the key hash (RIPEMD-256 unless SetKeyHashClass chose another) over the
// password's bytes, no terminator; the first Min(digest size, MaxKeySize) digest bytes are the key.
//
// Sizes of the classes (block bytes / maximum key bytes / key-schedule bytes):
//   TCipher_Rijndael 16/32/480   TCipher_1DES 8/8/256   TCipher_3DES 8/24/768   TCipher_3TDES 24/24/768
//   TCipher_Blowfish 8/56/4168   TCipher_Twofish 16/32/4256   TCipher_Square 16/16/288
// Every Init cuts a longer key to the maximum and (except Blowfish, which cycles the key bytes it is given)
// zero-pads a shorter one to the maximum.
//
// Where these classes differ from the published algorithms, the difference is part of every database file
// enciphered with them and must never be "corrected":
//   - TCipher_Rijndael with keys longer than 24 bytes uses its own key expansion (see KVRCipher.cpp); with
//     keys up to 24 bytes it is AES-128 / AES-192.
//   - TCipher_Twofish computes the odd round subkeys as ROL(A + (B shr 1), 9), not ROL(A + 2B, 9).
//   - TCipher_3TDES is triple DES over a 24-byte block of three DES blocks, with the middle words exchanged
//     between the stages.
//   - The hashes count the input length in 32 bits (the standard digests for inputs below 2^29 bytes).
//
// Cipher and hash objects are not shared between threads. Destruction wipes every key, chain and digest
// buffer.

#include <cstdint>
#include <memory>
#include <string_view>

#include "host/HostErrors.h"

// Raised by the cipher classes; ErrorNumber 3 is "used before Init or InitKey".
class ECipherException : public host::Exception {
public:
    ECipherException(std::int32_t ErrorNumber, const std::string& Msg)
        : host::Exception(Msg), FErrorNumber(ErrorNumber) {}
    std::int32_t ErrorNumber() const noexcept { return FErrorNumber; }

private:
    std::int32_t FErrorNumber;
};

// ---- hashes ---------------------------------------------------------------------------------------------

class THash {
public:
    THash() = default;
    THash(const THash&) = delete;
    THash& operator=(const THash&) = delete;
    virtual ~THash() = default;

    virtual const char* ClassName() const = 0;
    // The classes carry no self-test data: raises host::Exception "<class>.TestVector not implemented <n>".
    virtual void TestVector() const = 0;
    // Starts a new digest.
    virtual void Start() = 0;
    virtual void Update(const void* Data, std::size_t Size) = 0;
    // Pads, compresses the last block and fixes Digest().
    virtual void Finish() = 0;
    // The digest bytes, DigestSize() of them; valid after Finish.
    virtual const std::uint8_t* Digest() const = 0;
    virtual int DigestSize() const = 0;
};

// A hash class: makes a fresh object of the class.
using THashClass = std::unique_ptr<THash> (*)();

// MD4 (RFC 1320). Base of the RIPEMD classes, which share its buffering and padding: 64-byte blocks, the
// 0x80 end mark, and the bit count as a 64-bit little-endian number whose high word is always 0 and whose
// low word is the byte count (32-bit) times 8.
class THash_MD4 : public THash {
public:
    THash_MD4() { THash_MD4::Start(); }
    ~THash_MD4() override;
    static std::unique_ptr<THash> Create();

    const char* ClassName() const override { return "THash_MD4"; }
    void TestVector() const override;
    void Start() override;
    void Update(const void* Data, std::size_t Size) override;
    void Finish() override;
    const std::uint8_t* Digest() const override { return FDigest; }
    int DigestSize() const override { return 16; }

protected:
    // Compresses one 64-byte block into FState.
    virtual void CompressBlock(const std::uint8_t* Block);
    // Chaining words in use (4, or 8 for RIPEMD-256).
    virtual int StateWords() const { return 4; }

    std::uint32_t FState[8] = {};
    std::uint8_t FBuffer[64] = {};
    std::uint32_t FCount = 0;  // bytes hashed since Start, modulo 2^32
    std::uint8_t FDigest[32] = {};
};

// RIPEMD-128 (ISO/IEC 10118-3).
class THash_RipeMD128 : public THash_MD4 {
public:
    static std::unique_ptr<THash> Create();
    const char* ClassName() const override { return "THash_RipeMD128"; }
    void TestVector() const override;

protected:
    void CompressBlock(const std::uint8_t* Block) override;
};

// RIPEMD-256 (ISO/IEC 10118-3): two RIPEMD-128 lines kept apart, exchanging one word after each round.
class THash_RipeMD256 : public THash_MD4 {
public:
    THash_RipeMD256() { THash_RipeMD256::Start(); }
    static std::unique_ptr<THash> Create();
    const char* ClassName() const override { return "THash_RipeMD256"; }
    void TestVector() const override;
    void Start() override;
    int DigestSize() const override { return 32; }

protected:
    void CompressBlock(const std::uint8_t* Block) override;
    int StateWords() const override { return 8; }
};

// ---- ciphers --------------------------------------------------------------------------------------------

// Whether ciphers made from now on may use the processor's own instructions where it has them (AES
// instructions for Rijndael, vector gathers for Twofish deciphering), or keep to their portable code. Both
// give the same bytes; allowed by default. Switching it off is for testing the portable code on a machine
// that has the instructions. Ciphers already made keep the path they chose.
void AllowCipherInstructions(bool Allow) noexcept;
bool CipherInstructionsAllowed() noexcept;

class TCipher {
public:
    static constexpr std::uint32_t sfKeyed = 1;        // StateFlags bit 0: InitKey has run
    static constexpr std::uint32_t sfInitialized = 2;  // StateFlags bit 1: Init has run

    TCipher(const TCipher&) = delete;
    TCipher& operator=(const TCipher&) = delete;
    virtual ~TCipher();

    virtual const char* ClassName() const = 0;
    // The classes carry no self-test data: raises host::Exception "<class>.TestVector not implemented[ <n>]".
    virtual void TestVector() const = 0;
    int CipherBlockSize() const noexcept { return FBlockSize; }
    int MaxKeySize() const noexcept { return FMaxKeySize; }
    int ScheduleSize() const noexcept { return FScheduleSize; }
    std::uint32_t StateFlags() const noexcept { return FStateFlags; }
    // The chaining mode: always 0 (the only mode, described at the top of this unit).
    std::uint8_t ChainMode() const noexcept { return FChainMode; }
    // The start value of the chain (one block); InitialValue of InitKey may point here.
    const std::uint8_t* StartValue() const noexcept { return FStartValue; }
    const std::uint8_t* ChainValue() const noexcept { return FChainValue; }

    // Makes the next InitKey hash the password with HashClass (nullptr: RIPEMD-256).
    void SetKeyHashClass(THashClass HashClass);
    // Keys the cipher from Password's bytes through the key hash, then Init(first N digest bytes, N,
    // InitialValue) with N = Min(digest size, MaxKeySize). Sets the keyed flag.
    void InitKey(std::string_view Password, const void* InitialValue);
    // Builds the key schedule from Size bytes of Key (cut to MaxKeySize, zero-padded) and starts the chain:
    // StartValue := one block from InitialValue, read after the state is wiped (so this cipher's own
    // StartValue gives a block of 0xFF), or with nullptr the encipherment of a block of 0xFF.
    void Init(const void* Key, int Size, const void* InitialValue);
    // Enciphers or deciphers Size bytes from Source to Dest in chaining mode 0; Source may equal Dest.
    // Raises ECipherException 3 before Init.
    void EncryptBuffer(const void* Source, void* Dest, std::size_t Size);
    void DecryptBuffer(const void* Source, void* Dest, std::size_t Size);
    // Starts the chain again from StartValue.
    void RestartChain() noexcept;
    // Wipes every buffer (0xAA, then 0x55), clears both flags, and leaves StartValue and ChainValue filled
    // with 0xFF and Scratch and the key schedule with 0x00.
    void ClearState() noexcept;

    // One block in place; the key schedule must be built.
    virtual void EncryptBlock(std::uint8_t* Block) const noexcept = 0;
    virtual void DecryptBlock(std::uint8_t* Block) const noexcept = 0;

protected:
    TCipher(int BlockSize, int MaxKeySize, int ScheduleSize);
    // Builds the key schedule from Key, MaxKeySize bytes (the given key zero-padded), of which Size bytes
    // were given (0 <= Size <= MaxKeySize).
    virtual void SetupKey(const std::uint8_t* Key, int Size) noexcept = 0;
    // Runs chaining mode 0 over the whole blocks of Size bytes from Source to Dest (which may be the same),
    // with the chain value at Chain; returns the bytes done. This one calls EncryptBlock or DecryptBlock once
    // a block; the classes replace it with loops that call their block code directly and decipher several
    // blocks a step, giving the same bytes. A class derived from one of them that changes the block
    // routines must replace it again.
    virtual std::size_t ChainWholeBlocks(const std::uint8_t* Source, std::uint8_t* Dest, std::size_t Size,
                                         std::uint8_t* Chain, bool Decipher) const noexcept;
    // The key schedule as 32-bit words (ScheduleSize / 4 of them).
    std::uint32_t* Schedule() noexcept { return FKeySchedule.get(); }
    const std::uint32_t* Schedule() const noexcept { return FKeySchedule.get(); }

private:
    void CheckInitialized() const;
    void ChainBuffer(const void* Source, void* Dest, std::size_t Size, bool Decipher);

    int FBlockSize, FMaxKeySize, FScheduleSize;
    std::uint8_t FChainMode = 0;
    std::uint32_t FStateFlags = 0;
    THashClass FKeyHashClass;
    std::unique_ptr<std::uint32_t[]> FKeySchedule;
    std::uint8_t FStartValue[32];
    std::uint8_t FChainValue[32];
    std::uint8_t FScratch[32];
};

// Rijndael with a 16-byte block: 10 rounds for keys up to 16 bytes, 12 up to 24, 14 above.
// Uses the processor's AES instructions where it has them (and CipherInstructionsAllowed()), else tables;
// both give the same bytes. The instructions take the round keys this class expands, so the 32-byte key's
// own expansion holds on both paths.
class TCipher_Rijndael : public TCipher {
public:
    TCipher_Rijndael() : TCipher_Rijndael(true) {}
    const char* ClassName() const override { return "TCipher_Rijndael"; }
    void TestVector() const override;
    void EncryptBlock(std::uint8_t* Block) const noexcept override;
    void DecryptBlock(std::uint8_t* Block) const noexcept override;

protected:
    // AllowHardware false keeps to the table code on every processor (to test it where both exist).
    explicit TCipher_Rijndael(bool AllowHardware);
    void SetupKey(const std::uint8_t* Key, int Size) noexcept override;
    std::size_t ChainWholeBlocks(const std::uint8_t* Source, std::uint8_t* Dest, std::size_t Size,
                                 std::uint8_t* Chain, bool Decipher) const noexcept override;

private:
    int FRounds = 10;
    bool FHardware = false;
};

// DES (FIPS 46-3); the key's parity bits are ignored.
class TCipher_1DES : public TCipher {
public:
    TCipher_1DES() : TCipher(8, 8, 256) {}
    const char* ClassName() const override { return "TCipher_1DES"; }
    void TestVector() const override;
    void EncryptBlock(std::uint8_t* Block) const noexcept override;
    void DecryptBlock(std::uint8_t* Block) const noexcept override;

    // The 32 subkey words of one direction of the key at Key (8 bytes); Decipher gives them in reverse order.
    static void MakeSubkeys(const std::uint8_t* Key, bool Decipher, std::uint32_t* Subkeys) noexcept;

protected:
    TCipher_1DES(int BlockSize, int MaxKeySize, int ScheduleSize) : TCipher(BlockSize, MaxKeySize, ScheduleSize) {}
    void SetupKey(const std::uint8_t* Key, int Size) noexcept override;
    std::size_t ChainWholeBlocks(const std::uint8_t* Source, std::uint8_t* Dest, std::size_t Size,
                                 std::uint8_t* Chain, bool Decipher) const noexcept override;
};

// Triple DES with 8-byte blocks: E(K3, D(K2, E(K1, block))), key K1 K2 K3 (24 bytes, zero-padded).
class TCipher_3DES : public TCipher_1DES {
public:
    TCipher_3DES() : TCipher_1DES(8, 24, 768) {}
    const char* ClassName() const override { return "TCipher_3DES"; }
    void TestVector() const override;
    void EncryptBlock(std::uint8_t* Block) const noexcept override;
    void DecryptBlock(std::uint8_t* Block) const noexcept override;

protected:
    TCipher_3DES(int BlockSize, int MaxKeySize, int ScheduleSize) : TCipher_1DES(BlockSize, MaxKeySize, ScheduleSize) {}
    void SetupKey(const std::uint8_t* Key, int Size) noexcept override;
    std::size_t ChainWholeBlocks(const std::uint8_t* Source, std::uint8_t* Dest, std::size_t Size,
                                 std::uint8_t* Chain, bool Decipher) const noexcept override;
};

// Triple DES over a 24-byte block of three DES blocks (words w0..w5): DES under K1 on each block, exchange
// w1 and w2, DES-decipher under K2, exchange w1 and w2, DES under K3.
class TCipher_3TDES : public TCipher_3DES {
public:
    TCipher_3TDES() : TCipher_3DES(24, 24, 768) {}
    const char* ClassName() const override { return "TCipher_3TDES"; }
    void TestVector() const override;
    void EncryptBlock(std::uint8_t* Block) const noexcept override;
    void DecryptBlock(std::uint8_t* Block) const noexcept override;

protected:
    std::size_t ChainWholeBlocks(const std::uint8_t* Source, std::uint8_t* Dest, std::size_t Size,
                                 std::uint8_t* Chain, bool Decipher) const noexcept override;
};

// Blowfish (1993): 16 rounds, big-endian halves, the key bytes cycled into the P-array.
class TCipher_Blowfish : public TCipher {
public:
    TCipher_Blowfish() : TCipher(8, 56, 4168) {}
    const char* ClassName() const override { return "TCipher_Blowfish"; }
    void TestVector() const override;
    void EncryptBlock(std::uint8_t* Block) const noexcept override;
    void DecryptBlock(std::uint8_t* Block) const noexcept override;

protected:
    void SetupKey(const std::uint8_t* Key, int Size) noexcept override;
    std::size_t ChainWholeBlocks(const std::uint8_t* Source, std::uint8_t* Dest, std::size_t Size,
                                 std::uint8_t* Chain, bool Decipher) const noexcept override;
};

// Twofish with this system's odd round subkeys (see the unit's top). Deciphers whole buffers with vector
// gathers, 16 blocks a step, where the processor has them (and CipherInstructionsAllowed()).
class TCipher_Twofish : public TCipher {
public:
    TCipher_Twofish() : TCipher_Twofish(false) {}
    const char* ClassName() const override { return "TCipher_Twofish"; }
    void TestVector() const override;
    void EncryptBlock(std::uint8_t* Block) const noexcept override;
    void DecryptBlock(std::uint8_t* Block) const noexcept override;

protected:
    // PublishedSubkeys selects the published odd-subkey rule: only for checking the rest of the cipher
    // against the published vectors; no cipher id uses it.
    explicit TCipher_Twofish(bool PublishedSubkeys);
    void SetupKey(const std::uint8_t* Key, int Size) noexcept override;
    std::size_t ChainWholeBlocks(const std::uint8_t* Source, std::uint8_t* Dest, std::size_t Size,
                                 std::uint8_t* Chain, bool Decipher) const noexcept override;

private:
    bool FPublishedSubkeys = false;
    bool FVector = false;
};

// Square (1997): 8 rounds over a 4 x 4 byte state, 16-byte key.
class TCipher_Square : public TCipher {
public:
    TCipher_Square() : TCipher(16, 16, 288) {}
    const char* ClassName() const override { return "TCipher_Square"; }
    void TestVector() const override;
    void EncryptBlock(std::uint8_t* Block) const noexcept override;
    void DecryptBlock(std::uint8_t* Block) const noexcept override;

protected:
    void SetupKey(const std::uint8_t* Key, int Size) noexcept override;
    std::size_t ChainWholeBlocks(const std::uint8_t* Source, std::uint8_t* Dest, std::size_t Size,
                                 std::uint8_t* Chain, bool Decipher) const noexcept override;
};

// A new cipher of class C: with a non-empty Password it is keyed at once (InitKey with the default key hash,
// RIPEMD-256, and no initial value, so the start value is the encipherment of a block of 0xFF); with an
// empty Password it stays unkeyed, and enciphering raises ECipherException 3, until Init or InitKey runs.
template <typename C>
std::unique_ptr<TCipher> CreateCipher(std::string_view Password = {}) {
    std::unique_ptr<TCipher> Cipher = std::make_unique<C>();
    if (!Password.empty()) Cipher->InitKey(Password, nullptr);
    return Cipher;
}
