#include "engine/foundation/KVRCipher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "engine/foundation/KVRDecConst2.h"
#include "engine/foundation/KVRDecUtil.h"
#include "host/HostFormat.h"

using namespace KVRDec;

// ==== self-test stubs ====================================================================================

void THash_MD4::TestVector() const { throw host::Exception("THash_MD4.TestVector not implemented 28"); }
void THash_RipeMD128::TestVector() const { throw host::Exception("THash_RipeMD128.TestVector not implemented 30"); }
void THash_RipeMD256::TestVector() const { throw host::Exception("THash_RipeMD256.TestVector not implemented 31"); }
void TCipher_Rijndael::TestVector() const { throw host::Exception("TCipher_Rijndael.TestVector not implemented 20"); }
void TCipher_Blowfish::TestVector() const { throw host::Exception("TCipher_Blowfish.TestVector not implemented 21"); }
void TCipher_1DES::TestVector() const { throw host::Exception("TCipher_1DES.TestVector not implemented"); }
void TCipher_3DES::TestVector() const { throw host::Exception("TCipher_3DES.TestVector not implemented 24"); }
void TCipher_3TDES::TestVector() const { throw host::Exception("TCipher_3TDES.TestVector not implemented 25"); }
void TCipher_Twofish::TestVector() const { throw host::Exception("TCipher_Twofish.TestVector not implemented 26"); }
void TCipher_Square::TestVector() const { throw host::Exception("TCipher_Square.TestVector not implemented 27"); }

// ==== hashes =============================================================================================

std::unique_ptr<THash> THash_MD4::Create() { return std::make_unique<THash_MD4>(); }
std::unique_ptr<THash> THash_RipeMD128::Create() { return std::make_unique<THash_RipeMD128>(); }
std::unique_ptr<THash> THash_RipeMD256::Create() { return std::make_unique<THash_RipeMD256>(); }

THash_MD4::~THash_MD4() {
    SecureZero(FState, sizeof(FState));
    SecureZero(FBuffer, sizeof(FBuffer));
    SecureZero(FDigest, sizeof(FDigest));
}

void THash_MD4::Start() {
    static constexpr std::uint32_t IV[8] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                            0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567};
    std::memcpy(FState, IV, sizeof(IV));
    SecureZero(FBuffer, sizeof(FBuffer));
    FCount = 0;
}

void THash_RipeMD256::Start() { THash_MD4::Start(); }

void THash_MD4::Update(const void* Data, std::size_t Size) {
    const auto* P = static_cast<const std::uint8_t*>(Data);
    std::size_t Used = FCount % 64;
    FCount += std::uint32_t(Size);
    if (Used) {
        const std::size_t Take = std::min(Size, 64 - Used);
        std::memcpy(FBuffer + Used, P, Take);
        P += Take;
        Size -= Take;
        if (Used + Take < 64) return;
        CompressBlock(FBuffer);
    }
    for (; Size >= 64; P += 64, Size -= 64) CompressBlock(P);
    if (Size) std::memcpy(FBuffer, P, Size);
}

void THash_MD4::Finish() {
    std::size_t Used = FCount % 64;
    FBuffer[Used++] = 0x80;
    if (Used > 56) {
        std::memset(FBuffer + Used, 0, 64 - Used);
        CompressBlock(FBuffer);
        Used = 0;
    }
    std::memset(FBuffer + Used, 0, 56 - Used);
    StoreLE32(FBuffer + 56, FCount * 8u);
    StoreLE32(FBuffer + 60, 0);
    CompressBlock(FBuffer);
    SecureZero(FDigest, sizeof(FDigest));
    for (int I = 0; I < StateWords(); ++I) StoreLE32(FDigest + 4 * I, FState[I]);
    SecureZero(FBuffer, sizeof(FBuffer));
}

namespace {

inline std::uint32_t F1(std::uint32_t X, std::uint32_t Y, std::uint32_t Z) { return X ^ Y ^ Z; }
inline std::uint32_t F2(std::uint32_t X, std::uint32_t Y, std::uint32_t Z) { return (X & Y) | (~X & Z); }
inline std::uint32_t F3(std::uint32_t X, std::uint32_t Y, std::uint32_t Z) { return (X | ~Y) ^ Z; }
inline std::uint32_t F4(std::uint32_t X, std::uint32_t Y, std::uint32_t Z) { return (X & Z) | (Y & ~Z); }

inline std::uint32_t RipeF(int Round, std::uint32_t X, std::uint32_t Y, std::uint32_t Z) {
    switch (Round) {
        case 0: return F1(X, Y, Z);
        case 1: return F2(X, Y, Z);
        case 2: return F3(X, Y, Z);
        default: return F4(X, Y, Z);
    }
}

// RIPEMD-128/256 message word order and rotations, left line (R, S) and right line (RR, SR).
constexpr std::uint8_t RipeR[64] = {0, 1, 2,  3,  4,  5,  6,  7, 8,  9,  10, 11, 12, 13, 14, 15,
                                    7, 4, 13, 1,  10, 6,  15, 3, 12, 0,  9,  5,  2,  14, 11, 8,
                                    3, 10, 14, 4, 9,  15, 8,  1, 2,  7,  0,  6,  13, 11, 5,  12,
                                    1, 9, 11, 10, 0,  8,  12, 4, 13, 3,  7,  15, 14, 5,  6,  2};
constexpr std::uint8_t RipeRR[64] = {5,  14, 7,  0,  9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
                                     6,  11, 3,  7,  0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
                                     15, 5,  1,  3,  7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
                                     8,  6,  4,  1,  3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
constexpr std::uint8_t RipeS[64] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9, 8,
                                    7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                                    11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7, 5,
                                    11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5, 12};
constexpr std::uint8_t RipeSR[64] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                                     9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                                     9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                                     15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
constexpr std::uint32_t RipeK[4] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
constexpr std::uint32_t RipeKR[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000};

struct TRipeLines {
    std::uint32_t L[4];  // A B C D of the left line
    std::uint32_t R[4];  // A' B' C' D' of the right line
};

// One round (16 steps) of both lines.
inline void RipeRound(TRipeLines& S, int Round, const std::uint32_t* X) {
    for (int J = Round * 16; J < Round * 16 + 16; ++J) {
        std::uint32_t T = Rol(S.L[0] + RipeF(Round, S.L[1], S.L[2], S.L[3]) + X[RipeR[J]] + RipeK[Round], RipeS[J]);
        S.L[0] = S.L[3];
        S.L[3] = S.L[2];
        S.L[2] = S.L[1];
        S.L[1] = T;
        T = Rol(S.R[0] + RipeF(3 - Round, S.R[1], S.R[2], S.R[3]) + X[RipeRR[J]] + RipeKR[Round], RipeSR[J]);
        S.R[0] = S.R[3];
        S.R[3] = S.R[2];
        S.R[2] = S.R[1];
        S.R[1] = T;
    }
}

inline void LoadBlockWords(const std::uint8_t* Block, std::uint32_t* X) {
    for (int I = 0; I < 16; ++I) X[I] = LoadLE32(Block + 4 * I);
}

}  // namespace

void THash_MD4::CompressBlock(const std::uint8_t* Block) {
    std::uint32_t X[16];
    LoadBlockWords(Block, X);
    std::uint32_t A = FState[0], B = FState[1], C = FState[2], D = FState[3];
    auto Step = [](std::uint32_t& V, std::uint32_t F, std::uint32_t W, int S) { V = Rol(V + F + W, S); };
    for (int I = 0; I < 16; I += 4) {
        Step(A, F2(B, C, D), X[I], 3);
        Step(D, F2(A, B, C), X[I + 1], 7);
        Step(C, F2(D, A, B), X[I + 2], 11);
        Step(B, F2(C, D, A), X[I + 3], 19);
    }
    auto G = [](std::uint32_t X, std::uint32_t Y, std::uint32_t Z) { return (X & Y) | (X & Z) | (Y & Z); };
    for (int I = 0; I < 4; ++I) {
        Step(A, G(B, C, D) + 0x5A827999, X[I], 3);
        Step(D, G(A, B, C) + 0x5A827999, X[I + 4], 5);
        Step(C, G(D, A, B) + 0x5A827999, X[I + 8], 9);
        Step(B, G(C, D, A) + 0x5A827999, X[I + 12], 13);
    }
    static constexpr int Order3[4] = {0, 2, 1, 3};
    for (const int I : Order3) {
        Step(A, F1(B, C, D) + 0x6ED9EBA1, X[I], 3);
        Step(D, F1(A, B, C) + 0x6ED9EBA1, X[I + 8], 9);
        Step(C, F1(D, A, B) + 0x6ED9EBA1, X[I + 4], 11);
        Step(B, F1(C, D, A) + 0x6ED9EBA1, X[I + 12], 15);
    }
    FState[0] += A;
    FState[1] += B;
    FState[2] += C;
    FState[3] += D;
    SecureZero(X, sizeof(X));
}

void THash_RipeMD128::CompressBlock(const std::uint8_t* Block) {
    std::uint32_t X[16];
    LoadBlockWords(Block, X);
    TRipeLines S{{FState[0], FState[1], FState[2], FState[3]}, {FState[0], FState[1], FState[2], FState[3]}};
    for (int Round = 0; Round < 4; ++Round) RipeRound(S, Round, X);
    const std::uint32_t T = FState[1] + S.L[2] + S.R[3];
    FState[1] = FState[2] + S.L[3] + S.R[0];
    FState[2] = FState[3] + S.L[0] + S.R[1];
    FState[3] = FState[0] + S.L[1] + S.R[2];
    FState[0] = T;
    SecureZero(X, sizeof(X));
}

void THash_RipeMD256::CompressBlock(const std::uint8_t* Block) {
    std::uint32_t X[16];
    LoadBlockWords(Block, X);
    TRipeLines S{{FState[0], FState[1], FState[2], FState[3]}, {FState[4], FState[5], FState[6], FState[7]}};
    for (int Round = 0; Round < 4; ++Round) {
        RipeRound(S, Round, X);
        std::swap(S.L[Round], S.R[Round]);  // after round k the k-th words of the two lines change places
    }
    for (int I = 0; I < 4; ++I) {
        FState[I] += S.L[I];
        FState[I + 4] += S.R[I];
    }
    SecureZero(X, sizeof(X));
}

// ==== the cipher base and chaining mode 0 ================================================================

namespace {
std::atomic<bool> InstructionsAllowed{true};
}  // namespace

void AllowCipherInstructions(bool Allow) noexcept { InstructionsAllowed.store(Allow, std::memory_order_relaxed); }

bool CipherInstructionsAllowed() noexcept { return InstructionsAllowed.load(std::memory_order_relaxed); }

TCipher::TCipher(int BlockSize, int MaxKeySize, int ScheduleSize)
    : FBlockSize(BlockSize),
      FMaxKeySize(MaxKeySize),
      FScheduleSize(ScheduleSize),
      FKeyHashClass(&THash_RipeMD256::Create),
      FKeySchedule(new std::uint32_t[std::size_t(ScheduleSize) / 4]) {
    ClearState();
}

TCipher::~TCipher() { ClearState(); }

void TCipher::ClearState() noexcept {
    FStateFlags &= ~(sfKeyed | sfInitialized);
    for (const std::uint8_t Pattern : {std::uint8_t(0xAA), std::uint8_t(0x55)}) {
        SecureFill(FStartValue, sizeof(FStartValue), Pattern);
        SecureFill(FChainValue, sizeof(FChainValue), Pattern);
        SecureFill(FScratch, sizeof(FScratch), Pattern);
        SecureFill(FKeySchedule.get(), std::size_t(FScheduleSize), Pattern);
    }
    SecureFill(FStartValue, sizeof(FStartValue), 0xFF);
    SecureFill(FChainValue, sizeof(FChainValue), 0xFF);
    SecureZero(FScratch, sizeof(FScratch));
    SecureZero(FKeySchedule.get(), std::size_t(FScheduleSize));
}

void TCipher::SetKeyHashClass(THashClass HashClass) {
    FKeyHashClass = HashClass ? HashClass : &THash_RipeMD256::Create;
}

void TCipher::Init(const void* Key, int Size, const void* InitialValue) {
    Size = std::clamp(Size, 0, FMaxKeySize);
    std::uint8_t Padded[56] = {};
    if (Size) std::memcpy(Padded, Key, std::size_t(Size));
    ClearState();
    SetupKey(Padded, Size);
    SecureZero(Padded, sizeof(Padded));
    // The block is read after the wipe: passing this cipher's own StartValue gives one block of 0xFF,
    // which is the start value of every enciphered page.
    if (InitialValue)
        std::memmove(FStartValue, InitialValue, std::size_t(FBlockSize));
    else
        EncryptBlock(FStartValue);
    std::memcpy(FChainValue, FStartValue, std::size_t(FBlockSize));
    FStateFlags |= sfInitialized;
}

void TCipher::InitKey(std::string_view Password, const void* InitialValue) {
    // The hash object lives only here, so the digest is wiped with it as soon as the key is set.
    const std::unique_ptr<THash> Hash = FKeyHashClass();
    Hash->Start();
    Hash->Update(Password.data(), Password.size());
    Hash->Finish();
    Init(Hash->Digest(), std::min(Hash->DigestSize(), FMaxKeySize), InitialValue);
    FStateFlags |= sfKeyed;
}

void TCipher::RestartChain() noexcept {
    if (std::memcmp(FChainValue, FStartValue, std::size_t(FBlockSize)) != 0) {
        std::memcpy(FScratch, FChainValue, std::size_t(FBlockSize));
        std::memcpy(FChainValue, FStartValue, std::size_t(FBlockSize));
    }
}

void TCipher::CheckInitialized() const {
    if (!(FStateFlags & sfInitialized))
        throw ECipherException(
            3, host::Format("%s is not initialized call Init() or InitKey() before.", {ClassName()}));
}

namespace {

// D := A xor C over one block, 16 bytes at a time where it can: the block ciphers load and store whole
// 16-byte blocks, and a block written in 8-byte halves then read as one 16-byte load stalls the processor.
template <std::size_t B>
inline void XorBlock(std::uint8_t* D, const std::uint8_t* A, const std::uint8_t* C) noexcept {
    using V16 = std::uint8_t __attribute__((vector_size(16)));
    std::size_t I = 0;
    for (; I + 16 <= B; I += 16) {
        V16 X, Y;
        std::memcpy(&X, A + I, 16);
        std::memcpy(&Y, C + I, 16);
        X ^= Y;
        std::memcpy(D + I, &X, 16);
    }
    for (; I < B; I += 8) {
        std::uint64_t X, Y;
        std::memcpy(&X, A + I, 8);
        std::memcpy(&Y, C + I, 8);
        X ^= Y;
        std::memcpy(D + I, &X, 8);
    }
}

// Chaining mode 0 over the whole B-byte blocks of Size bytes from S to D (which may be the same), the chain
// value at F; returns the bytes done. EncryptOne(Block) enciphers one block in place; DecryptMany(N, Blocks)
// deciphers N consecutive blocks in place, N a std::integral_constant: each of Lanes and 1. Deciphering
// needs nothing but ciphertext (P := D(C) xor F, F := C xor F), so it takes as many blocks a step as the
// largest of Lanes that still fits, and the block routine can work on them side by side; enciphering feeds
// each block's result into the next and goes one block a step.
template <std::size_t B, std::size_t... Lanes, class Enc, class Dec>
std::size_t RunChain(const std::uint8_t* S, std::uint8_t* D, std::size_t Size, std::uint8_t* F, bool Decipher,
                     Enc EncryptOne, Dec DecryptMany) noexcept {
    alignas(16) std::uint8_t T[std::max({std::size_t(1), Lanes...}) * B];
    std::size_t Done = 0;
    if (Decipher) {
        const auto Steps = [&](auto N) {
            constexpr std::size_t Bytes = decltype(N)::value * B;
            for (; Done + Bytes <= Size; Done += Bytes) {
                std::memcpy(T, S + Done, Bytes);
                DecryptMany(N, T);
                for (std::size_t At = 0; At < Bytes; At += B) {
                    XorBlock<B>(T + At, T + At, F);    // P := D(C) xor F
                    XorBlock<B>(F, F, S + Done + At);  // F := C xor F (C read before D may overwrite it)
                }
                std::memcpy(D + Done, T, Bytes);
            }
        };
        (Steps(std::integral_constant<std::size_t, Lanes>{}), ...);
        Steps(std::integral_constant<std::size_t, 1>{});
    } else {
        for (; Done + B <= Size; Done += B) {
            XorBlock<B>(T, S + Done, F);  // P xor F
            EncryptOne(T);                // C := E(P xor F)
            XorBlock<B>(F, F, T);         // F := C xor F
            std::memcpy(D + Done, T, B);
        }
    }
    SecureZero(T, sizeof(T));
    return Done;
}

// RunChain over the virtual block routines of C, one block a call.
template <std::size_t B>
std::size_t RunChainVirtual(const TCipher& C, const std::uint8_t* S, std::uint8_t* D, std::size_t Size,
                            std::uint8_t* F, bool Decipher) noexcept {
    return RunChain<B>(
        S, D, Size, F, Decipher, [&C](std::uint8_t* Block) { C.EncryptBlock(Block); },
        [&C](auto, std::uint8_t* Block) { C.DecryptBlock(Block); });
}

}  // namespace

void TCipher::EncryptBuffer(const void* Source, void* Dest, std::size_t Size) { ChainBuffer(Source, Dest, Size, false); }

void TCipher::DecryptBuffer(const void* Source, void* Dest, std::size_t Size) { ChainBuffer(Source, Dest, Size, true); }

std::size_t TCipher::ChainWholeBlocks(const std::uint8_t* S, std::uint8_t* D, std::size_t Size, std::uint8_t* F,
                                      bool Decipher) const noexcept {
    switch (FBlockSize) {
        case 8: return RunChainVirtual<8>(*this, S, D, Size, F, Decipher);
        case 16: return RunChainVirtual<16>(*this, S, D, Size, F, Decipher);
        case 24: return RunChainVirtual<24>(*this, S, D, Size, F, Decipher);
        default: return 0;
    }
}

void TCipher::ChainBuffer(const void* Source, void* Dest, std::size_t Size, bool Decipher) {
    CheckInitialized();
    const auto* S = static_cast<const std::uint8_t*>(Source);
    auto* D = static_cast<std::uint8_t*>(Dest);
    const std::size_t Done = Size >= std::size_t(FBlockSize) ? ChainWholeBlocks(S, D, Size, FChainValue, Decipher) : 0;
    if (Done < Size) {
        // Final part, the same in both directions: K := E(F); out := in xor K; F := K xor F.
        std::memcpy(FScratch, FChainValue, std::size_t(FBlockSize));
        EncryptBlock(FScratch);
        for (std::size_t I = 0; Done + I < Size; ++I) D[Done + I] = S[Done + I] ^ FScratch[I];
        for (int I = 0; I < FBlockSize; ++I) FChainValue[I] ^= FScratch[I];
    }
}

// ==== Rijndael ===========================================================================================
// State and round keys are four column words, byte 0 of a column (row 0) in the low byte.
//
// Key expansion for keys longer than 24 bytes (8 key columns) differs from FIPS-197 and is the format of
// every page enciphered with cipher id 1. With t0..t7 the last eight columns, each step is
//   (1) t0 ^= SubWord(RotWord(t7)) ^ Rcon        (Rcon 0x01, then multiplied by x each step)
//   (2) tj ^= t(j-1) for j = 1..7
//   (3) t4 ^= SubWord(t3)
//   (4) tj ^= t(j-1) for j = 5..7, a second time
// and the new t0..t7 are the next eight round-key columns (60 in all). FIPS-197 has no xor of t3 into t4
// before the SubWord, so columns 0..11 agree with it and column 12 on differ. With 4 or 6 key columns the
// expansion is FIPS-197's, and the cipher is AES-128 / AES-192.

namespace {

constexpr std::uint8_t GMul(std::uint8_t A, std::uint8_t B, unsigned Poly) {
    unsigned R = 0, X = A;
    for (; B; B >>= 1) {
        if (B & 1) R ^= X;
        X <<= 1;
        if (X & 0x100) X ^= Poly;
    }
    return std::uint8_t(R);
}

// The multiplicative inverse (0 for 0): x^254 by square-and-multiply.
constexpr std::uint8_t GInverse(std::uint8_t X, unsigned Poly) {
    std::uint8_t R = 1, B = X;
    for (unsigned E = 254; E; E >>= 1) {
        if (E & 1) R = GMul(R, B, Poly);
        B = GMul(B, B, Poly);
    }
    return X ? R : 0;
}

// The table form of a byte substitution followed by a mix step: T[r][x] is the word whose byte j is C[j] *
// Sub[x], rotated left by r bytes, so one round is four lookups per output word.
constexpr void FillMixTables(std::uint32_t (&T)[4][256], const std::uint8_t (&Sub)[256], const std::uint8_t (&C)[4],
                             unsigned Poly) {
    for (int X = 0; X < 256; ++X) {
        std::uint32_t W = 0;
        for (int J = 0; J < 4; ++J) W |= std::uint32_t(GMul(C[J], Sub[X], Poly)) << (8 * J);
        for (int R = 0; R < 4; ++R) T[R][X] = std::rotl(W, 8 * R);
    }
}

struct TRijndaelTables {
    std::uint8_t S[256], InvS[256];
    std::uint32_t Te[4][256], Td[4][256];
};

constexpr TRijndaelTables MakeRijndaelTables() {
    TRijndaelTables T{};
    for (int X = 0; X < 256; ++X) {
        const std::uint8_t Inv = GInverse(std::uint8_t(X), 0x11B);
        unsigned B = Inv, S = Inv;
        for (int I = 0; I < 4; ++I) {
            B = ((B << 1) | (B >> 7)) & 0xFF;
            S ^= B;
        }
        S ^= 0x63;
        T.S[X] = std::uint8_t(S);
        T.InvS[S] = std::uint8_t(X);
    }
    constexpr std::uint8_t MixColumns[4] = {2, 1, 1, 3}, InvMixColumns[4] = {14, 9, 13, 11};
    FillMixTables(T.Te, T.S, MixColumns, 0x11B);
    FillMixTables(T.Td, T.InvS, InvMixColumns, 0x11B);
    return T;
}

constexpr TRijndaelTables Rijndael = MakeRijndaelTables();

inline std::uint32_t SubWord(std::uint32_t W) {
    return std::uint32_t(Rijndael.S[W & 0xFF]) | std::uint32_t(Rijndael.S[(W >> 8) & 0xFF]) << 8 |
           std::uint32_t(Rijndael.S[(W >> 16) & 0xFF]) << 16 | std::uint32_t(Rijndael.S[W >> 24]) << 24;
}

inline std::uint32_t B0(std::uint32_t W) { return W & 0xFF; }
inline std::uint32_t B1(std::uint32_t W) { return (W >> 8) & 0xFF; }
inline std::uint32_t B2(std::uint32_t W) { return (W >> 16) & 0xFF; }
inline std::uint32_t B3(std::uint32_t W) { return W >> 24; }

}  // namespace

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

namespace {

bool HasAesInstructions() noexcept {
    static const bool Has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
    return Has;
}

__attribute__((target("aes,sse4.1"))) inline __m128i Load128(const void* P) noexcept {
    return _mm_loadu_si128(static_cast<const __m128i*>(P));
}

__attribute__((target("aes,sse4.1"))) inline void Store128(void* P, __m128i X) noexcept {
    _mm_storeu_si128(static_cast<__m128i*>(P), X);
}

// One block in place. The round keys are the columns in memory order, which is the byte order of the
// instructions' state; the deciphering keys are already in the equivalent inverse cipher's order and form
// (InvMixColumns applied to the middle ones), as the instructions want.
template <bool Decipher>
__attribute__((target("aes,sse4.1"))) void AesHardwareBlock(std::uint8_t* Block, const std::uint32_t* K,
                                                             int Rounds) noexcept {
    __m128i X = _mm_xor_si128(Load128(Block), Load128(K));
    for (int R = 1; R < Rounds; ++R)
        X = Decipher ? _mm_aesdec_si128(X, Load128(K + 4 * R)) : _mm_aesenc_si128(X, Load128(K + 4 * R));
    X = Decipher ? _mm_aesdeclast_si128(X, Load128(K + 4 * Rounds)) : _mm_aesenclast_si128(X, Load128(K + 4 * Rounds));
    Store128(Block, X);
}

// Deciphers in mode 0 as many steps of Lanes blocks as fit in Size - Done bytes, the Lanes blocks of a step
// going through the rounds side by side: an AES instruction takes several cycles, but the processor starts
// the next independent one every cycle or two.
template <int Rounds, int Lanes>
__attribute__((target("aes,sse4.1"))) inline void AesDecipherSteps(const std::uint8_t* S, std::uint8_t* D,
                                                                    std::size_t Size, std::size_t& Done, __m128i& F,
                                                                    const __m128i (&Key)[Rounds + 1]) noexcept {
    for (; Done + 16 * Lanes <= Size; Done += 16 * Lanes) {
        __m128i X[Lanes];
        for (int I = 0; I < Lanes; ++I) X[I] = _mm_xor_si128(Load128(S + Done + 16 * I), Key[0]);
        for (int R = 1; R < Rounds; ++R)
            for (int I = 0; I < Lanes; ++I) X[I] = _mm_aesdec_si128(X[I], Key[R]);
        for (int I = 0; I < Lanes; ++I) X[I] = _mm_aesdeclast_si128(X[I], Key[Rounds]);
        for (int I = 0; I < Lanes; ++I) {
            const __m128i C = Load128(S + Done + 16 * I);  // read before D, which may be S, is written
            Store128(D + Done + 16 * I, _mm_xor_si128(X[I], F));  // P := D(C) xor F
            F = _mm_xor_si128(F, C);                               // F := C xor F
        }
    }
}

// Whether the processor deciphers four blocks per instruction (VAES on 512-bit registers), and the
// system saves those registers.
// Read from the processor itself (not every compiler knows the VAES feature name): VAES, AVX-512F and
// AVX-512VL, and the system's XSAVE state holding the SSE, AVX, mask and 512-bit registers.
bool HasWideAesInstructions() noexcept {
    static const bool Has = [] {
        unsigned A, B, C, D;
        if (!__get_cpuid(1, &A, &B, &C, &D) || !(C & (1u << 27))) return false;  // OSXSAVE
        if (!__get_cpuid_count(7, 0, &A, &B, &C, &D)) return false;
        if (!(C & (1u << 9)) || !(B & (1u << 16)) || !(B & (1u << 31))) return false;
        unsigned Lo, Hi;
        __asm__("xgetbv" : "=a"(Lo), "=d"(Hi) : "c"(0));
        return (Lo & 0xE6u) == 0xE6u;
    }();
    return Has;
}

// Deciphers in mode 0 as many steps of 16 blocks as fit in Size - Done bytes, four blocks to a 512-bit
// register. Block i's chain value is F xor C0 xor ... xor C(i-1): within a register of four ciphertext
// blocks the running xor is a scan over its lanes (lane j ^= lane j-1, then lane j ^= lane j-2), shifted
// one lane up for the value each block needs; the last lane's running xor carries into F.
// GCC 12's 512-bit intrinsic headers start some results from a deliberately undefined register, which
// its uninitialized-use analysis reports wrongly where they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <int Rounds>
__attribute__((target("vaes,avx512f,avx512vl,aes,sse4.1"))) void AesWideDecipherSteps(
    const std::uint8_t* S, std::uint8_t* D, std::size_t Size, std::size_t& Done, __m128i& F,
    const __m128i (&Key128)[Rounds + 1]) noexcept {
    constexpr int Lanes = 4;
    if (Done + 64 * Lanes > Size) return;
    __m512i Key[Rounds + 1];
    for (int R = 0; R <= Rounds; ++R) Key[R] = _mm512_broadcast_i32x4(Key128[R]);
    const __m512i Zero = _mm512_setzero_si512();
    __m512i Chain = _mm512_broadcast_i32x4(F);  // F in every lane
    for (; Done + 64 * Lanes <= Size; Done += 64 * Lanes) {
        __m512i C[Lanes], X[Lanes];
        for (int I = 0; I < Lanes; ++I) {
            C[I] = _mm512_loadu_si512(S + Done + 64 * I);  // read before D, which may be S, is written
            X[I] = _mm512_xor_si512(C[I], Key[0]);
        }
        for (int R = 1; R < Rounds; ++R)
            for (int I = 0; I < Lanes; ++I) X[I] = _mm512_aesdec_epi128(X[I], Key[R]);
        for (int I = 0; I < Lanes; ++I) X[I] = _mm512_aesdeclast_epi128(X[I], Key[Rounds]);
        for (int I = 0; I < Lanes; ++I) {
            // Lanes move up by one (two) 128-bit places, zeros coming in at the bottom.
            __m512i Run = _mm512_xor_si512(C[I], _mm512_alignr_epi64(C[I], Zero, 6));
            Run = _mm512_xor_si512(Run, _mm512_alignr_epi64(Run, Zero, 4));
            const __m512i Before = _mm512_xor_si512(Chain, _mm512_alignr_epi64(Run, Zero, 6));
            _mm512_storeu_si512(D + Done + 64 * I, _mm512_xor_si512(X[I], Before));  // P := D(C) xor F
            // F := F xor C0 xor C1 xor C2 xor C3, in every lane.
            Chain = _mm512_xor_si512(Chain, _mm512_shuffle_i64x2(Run, Run, 0xFF));
        }
    }
    F = _mm512_castsi512_si128(Chain);
    SecureZero(Key, sizeof(Key));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Chaining mode 0 over the whole 16-byte blocks of Size bytes, the chain value and the round keys held in
// registers; K is the enciphering or the deciphering schedule. Returns the bytes done.
template <int Rounds>
__attribute__((target("aes,sse4.1"))) std::size_t AesHardwareChain(const std::uint8_t* S, std::uint8_t* D,
                                                                    std::size_t Size, std::uint8_t* Chain,
                                                                    const std::uint32_t* K, bool Decipher) noexcept {
    __m128i Key[Rounds + 1];
    for (int R = 0; R <= Rounds; ++R) Key[R] = Load128(K + 4 * R);
    __m128i F = Load128(Chain);
    std::size_t Done = 0;
    if (Decipher) {
        if (HasWideAesInstructions()) AesWideDecipherSteps<Rounds>(S, D, Size, Done, F, Key);
        AesDecipherSteps<Rounds, 8>(S, D, Size, Done, F, Key);
        AesDecipherSteps<Rounds, 4>(S, D, Size, Done, F, Key);
        AesDecipherSteps<Rounds, 1>(S, D, Size, Done, F, Key);
    } else {
        for (; Done + 16 <= Size; Done += 16) {
            __m128i X = _mm_xor_si128(_mm_xor_si128(Load128(S + Done), F), Key[0]);
            for (int R = 1; R < Rounds; ++R) X = _mm_aesenc_si128(X, Key[R]);
            X = _mm_aesenclast_si128(X, Key[Rounds]);  // C := E(P xor F)
            Store128(D + Done, X);
            F = _mm_xor_si128(F, X);  // F := C xor F
        }
    }
    Store128(Chain, F);
    SecureZero(Key, sizeof(Key));
    return Done;
}

std::size_t AesHardwareChain(const std::uint8_t* S, std::uint8_t* D, std::size_t Size, std::uint8_t* Chain,
                             const std::uint32_t* K, int Rounds, bool Decipher) noexcept {
    switch (Rounds) {
        case 10: return AesHardwareChain<10>(S, D, Size, Chain, K, Decipher);
        case 12: return AesHardwareChain<12>(S, D, Size, Chain, K, Decipher);
        default: return AesHardwareChain<14>(S, D, Size, Chain, K, Decipher);
    }
}

}  // namespace
#else
namespace {
bool HasAesInstructions() noexcept { return false; }
template <bool Decipher>
void AesHardwareBlock(std::uint8_t*, const std::uint32_t*, int) noexcept {}
std::size_t AesHardwareChain(const std::uint8_t*, std::uint8_t*, std::size_t, std::uint8_t*, const std::uint32_t*, int,
                             bool) noexcept {
    return 0;
}
}  // namespace
#endif

// The columns are little-endian words with row 0 in the low byte, so on this (little-endian) machine a
// round key's four words lie in memory in FIPS-197 byte order.
static_assert(std::endian::native == std::endian::little, "round keys are handed to the AES instructions as stored");

TCipher_Rijndael::TCipher_Rijndael(bool AllowHardware)
    : TCipher(16, 32, 480), FHardware(AllowHardware && CipherInstructionsAllowed() && HasAesInstructions()) {}

// Schedule layout: 60 enciphering columns, then 60 deciphering columns (equivalent inverse cipher order).
void TCipher_Rijndael::SetupKey(const std::uint8_t* Key, int Size) noexcept {
    FRounds = Size <= 16 ? 10 : Size > 24 ? 14 : 12;
    const int Nk = FRounds - 6, Columns = 4 * (FRounds + 1);
    std::uint32_t* E = Schedule();
    std::uint32_t* D = Schedule() + 60;
    std::uint32_t T[8];
    for (int J = 0; J < Nk; ++J) E[J] = T[J] = LoadLE32(Key + 4 * J);
    std::uint32_t Rcon = 1;
    for (int N = Nk; N < Columns;) {
        T[0] ^= SubWord(std::rotr(T[Nk - 1], 8)) ^ Rcon;
        Rcon = GMul(std::uint8_t(Rcon), 2, 0x11B);
        for (int J = 1; J < Nk; ++J) T[J] ^= T[J - 1];
        if (Nk == 8) {
            T[4] ^= SubWord(T[3]);
            for (int J = 5; J < 8; ++J) T[J] ^= T[J - 1];
        }
        for (int J = 0; J < Nk && N < Columns; ++J) E[N++] = T[J];
    }
    SecureZero(T, sizeof(T));
    // Deciphering keys: the rounds in reverse order, InvMixColumns applied to the middle ones.
    for (int R = 0; R <= FRounds; ++R)
        for (int C = 0; C < 4; ++C) {
            const std::uint32_t W = E[4 * (FRounds - R) + C];
            D[4 * R + C] = (R == 0 || R == FRounds)
                               ? W
                               : Rijndael.Td[0][Rijndael.S[B0(W)]] ^ Rijndael.Td[1][Rijndael.S[B1(W)]] ^
                                     Rijndael.Td[2][Rijndael.S[B2(W)]] ^ Rijndael.Td[3][Rijndael.S[B3(W)]];
        }
}

namespace {

// The table form of both directions, on N blocks side by side (their lookups overlap). Row r of the state
// moves r columns left when enciphering (ShiftRows) and right when deciphering, so byte r of new column i
// comes from column (i + r * Step) mod 4, Step 1 or 3.
template <int Step, std::size_t N>
void RijndaelTableCrypt(std::uint8_t* Blocks, const std::uint32_t* K, int Rounds, const std::uint32_t (&T)[4][256],
                        const std::uint8_t (&Sb)[256]) noexcept {
    std::uint32_t X[N][4];
    for (std::size_t L = 0; L < N; ++L)
        for (int C = 0; C < 4; ++C) X[L][C] = LoadLE32(Blocks + 16 * L + 4 * C) ^ K[C];
    // New column from the columns that feed its rows 0..3.
    const auto Mix = [&T](std::uint32_t A, std::uint32_t B, std::uint32_t C, std::uint32_t D, std::uint32_t Key) {
        return T[0][B0(A)] ^ T[1][B1(B)] ^ T[2][B2(C)] ^ T[3][B3(D)] ^ Key;
    };
    const auto Last = [&Sb](std::uint32_t A, std::uint32_t B, std::uint32_t C, std::uint32_t D, std::uint32_t Key) {
        return (std::uint32_t(Sb[B0(A)]) | std::uint32_t(Sb[B1(B)]) << 8 | std::uint32_t(Sb[B2(C)]) << 16 |
                std::uint32_t(Sb[B3(D)]) << 24) ^ Key;
    };
    // Row 1 of column i comes from column i + Step, row 3 from column i - Step.
    const auto Round = [&](auto F, const std::uint32_t* Key) {
        for (std::size_t L = 0; L < N; ++L) {
            const std::uint32_t Y[4] = {X[L][0], X[L][1], X[L][2], X[L][3]};
            for (int C = 0; C < 4; ++C)
                X[L][C] = F(Y[C], Y[(C + Step) & 3], Y[(C + 2) & 3], Y[(C + 3 * Step) & 3], Key[C]);
        }
    };
    for (int R = 1; R < Rounds; ++R) Round(Mix, K += 4);
    Round(Last, K + 4);
    for (std::size_t L = 0; L < N; ++L)
        for (int C = 0; C < 4; ++C) StoreLE32(Blocks + 16 * L + 4 * C, X[L][C]);
}

}  // namespace

std::size_t TCipher_Rijndael::ChainWholeBlocks(const std::uint8_t* S, std::uint8_t* D, std::size_t Size,
                                               std::uint8_t* F, bool Decipher) const noexcept {
    if (FHardware) return AesHardwareChain(S, D, Size, F, Decipher ? Schedule() + 60 : Schedule(), FRounds, Decipher);
    const std::uint32_t* K = Schedule();
    const int Rounds = FRounds;
    return RunChain<16, 2>(
        S, D, Size, F, Decipher,
        [K, Rounds](std::uint8_t* Block) { RijndaelTableCrypt<1, 1>(Block, K, Rounds, Rijndael.Te, Rijndael.S); },
        [K, Rounds](auto N, std::uint8_t* Blocks) {
            RijndaelTableCrypt<3, decltype(N)::value>(Blocks, K + 60, Rounds, Rijndael.Td, Rijndael.InvS);
        });
}

void TCipher_Rijndael::EncryptBlock(std::uint8_t* Block) const noexcept {
    if (FHardware) return AesHardwareBlock<false>(Block, Schedule(), FRounds);
    RijndaelTableCrypt<1, 1>(Block, Schedule(), FRounds, Rijndael.Te, Rijndael.S);
}

void TCipher_Rijndael::DecryptBlock(std::uint8_t* Block) const noexcept {
    if (FHardware) return AesHardwareBlock<true>(Block, Schedule() + 60, FRounds);
    RijndaelTableCrypt<3, 1>(Block, Schedule() + 60, FRounds, Rijndael.Td, Rijndael.InvS);
}

// ==== DES and the triple-DES classes =====================================================================
// Blocks are two big-endian 32-bit halves. Subkeys are kept as two words a round, each holding four of the
// eight 6-bit groups in its bytes (the order DesF reads them in), 32 words for one direction.

namespace {

struct TDesTables {
    std::uint32_t SP[8][64];      // S-box k on a 6-bit input, followed by the permutation P
    std::uint64_t IP[8][256];     // initial permutation, by input byte
    std::uint64_t FP[8][256];     // final permutation (inverse of IP), by input byte
};

// Builds a 64-bit permutation table: output bit i (from 1 at the top) takes input bit Perm[i - 1].
void MakeBytePermutation(const std::uint8_t* Perm, std::uint64_t (*T)[256]) {
    for (int J = 0; J < 8; ++J)
        for (int V = 0; V < 256; ++V) {
            std::uint64_t W = 0;
            for (int I = 1; I <= 64; ++I) {
                const int B = Perm[I - 1] - 1;
                if (B / 8 == J && ((V >> (7 - B % 8)) & 1)) W |= std::uint64_t(1) << (64 - I);
            }
            T[J][V] = W;
        }
}

TDesTables MakeDesTables() {
    TDesTables T{};
    for (int K = 0; K < 8; ++K)
        for (int V = 0; V < 64; ++V) {
            const int Row = ((V >> 4) & 2) | (V & 1), Col = (V >> 1) & 15;
            const std::uint32_t S = std::uint32_t(DesS[K][16 * Row + Col]) << (28 - 4 * K);
            std::uint32_t W = 0;
            for (int I = 1; I <= 32; ++I)
                if ((S >> (32 - DesP[I - 1])) & 1) W |= 1u << (32 - I);
            T.SP[K][V] = W;
        }
    std::uint8_t FPerm[64];
    for (int I = 0; I < 64; ++I) FPerm[DesIP[I] - 1] = std::uint8_t(I + 1);
    MakeBytePermutation(DesIP, T.IP);
    MakeBytePermutation(FPerm, T.FP);
    return T;
}

const TDesTables& DesTables() {
    static const TDesTables T = MakeDesTables();
    return T;
}
// Built before any cipher can run, so the per-block path does not test a guard.
const TDesTables& Des = DesTables();

inline std::uint64_t Permute64(const std::uint64_t (*T)[256], std::uint64_t X) noexcept {
    std::uint64_t W = 0;
    for (int J = 0; J < 8; ++J) W |= T[J][(X >> (56 - 8 * J)) & 0xFF];
    return W;
}

// Group j of the expansion E(R) (6 bits, S-box j's input) is rotl(R, 4j + 5) & 0x3F, so two rotations of R
// put all eight groups on byte boundaries: groups 0, 6, 4, 2 in bytes 0..3 of rotl(R, 5), groups 1, 7, 5, 3
// in bytes 0..3 of rotl(R, 9). The subkey words hold the key groups in the same places.
inline std::uint32_t DesF(std::uint32_t R, std::uint32_t K0, std::uint32_t K1) noexcept {
    const std::uint32_t A = std::rotl(R, 5) ^ K0, B = std::rotl(R, 9) ^ K1;
    return Des.SP[0][A & 0x3F] ^ Des.SP[6][(A >> 8) & 0x3F] ^ Des.SP[4][(A >> 16) & 0x3F] ^ Des.SP[2][(A >> 24) & 0x3F] ^
           Des.SP[1][B & 0x3F] ^ Des.SP[7][(B >> 8) & 0x3F] ^ Des.SP[5][(B >> 16) & 0x3F] ^ Des.SP[3][(B >> 24) & 0x3F];
}

}  // namespace

void TCipher_1DES::MakeSubkeys(const std::uint8_t* Key, bool Decipher, std::uint32_t* Subkeys) noexcept {
    std::uint64_t K = 0;
    for (int I = 0; I < 8; ++I) K = K << 8 | Key[I];
    std::uint64_t CD = 0;  // C in bits 55..28, D in bits 27..0
    for (int I = 0; I < 56; ++I) CD |= ((K >> (64 - DesPC1[I])) & 1) << (55 - I);
    std::uint32_t C = std::uint32_t(CD >> 28), D = std::uint32_t(CD & 0xFFFFFFF);
    for (int R = 0; R < 16; ++R) {
        for (int S = 0; S < DesShifts[R]; ++S) {
            C = ((C << 1) | (C >> 27)) & 0xFFFFFFF;
            D = ((D << 1) | (D >> 27)) & 0xFFFFFFF;
        }
        const std::uint64_t Joined = std::uint64_t(C) << 28 | D;
        std::uint32_t W[2] = {0, 0};
        for (int J = 0; J < 8; ++J) {
            std::uint32_t G = 0;
            for (int B = 0; B < 6; ++B) G = G << 1 | std::uint32_t((Joined >> (56 - DesPC2[6 * J + B])) & 1);
            W[J % 2] |= G << (8 * ((4 - J / 2) % 4));  // the places DesF reads them from
        }
        const int Slot = Decipher ? 15 - R : R;
        Subkeys[2 * Slot] = W[0];
        Subkeys[2 * Slot + 1] = W[1];
    }
    SecureZero(&K, sizeof(K));
    SecureZero(&CD, sizeof(CD));
    SecureZero(&C, sizeof(C));
    SecureZero(&D, sizeof(D));
}

namespace {

// DES of N blocks side by side (their lookups overlap), each given as its two big-endian halves H[i][0] and
// H[i][1], under the 32 subkey words.
template <std::size_t N>
void DesLanes(std::uint32_t (*H)[2], const std::uint32_t* Subkeys) noexcept {
    std::uint32_t A[N], B[N];
    for (std::size_t L = 0; L < N; ++L) {
        const std::uint64_t X = Permute64(Des.IP, std::uint64_t(H[L][0]) << 32 | H[L][1]);
        A[L] = std::uint32_t(X >> 32);
        B[L] = std::uint32_t(X);
    }
    for (int I = 0; I < 16; I += 2) {
        for (std::size_t L = 0; L < N; ++L) A[L] ^= DesF(B[L], Subkeys[2 * I], Subkeys[2 * I + 1]);
        for (std::size_t L = 0; L < N; ++L) B[L] ^= DesF(A[L], Subkeys[2 * I + 2], Subkeys[2 * I + 3]);
    }
    for (std::size_t L = 0; L < N; ++L) {
        const std::uint64_t Y = Permute64(Des.FP, std::uint64_t(B[L]) << 32 | A[L]);
        H[L][0] = std::uint32_t(Y >> 32);
        H[L][1] = std::uint32_t(Y);
    }
}

// N consecutive 8-byte blocks in place through Stages DES stages, the subkeys of stage s at Subkeys + 32 s.
template <std::size_t N, int Stages>
void DesBlocks(std::uint8_t* Blocks, const std::uint32_t* Subkeys) noexcept {
    std::uint32_t H[N][2];
    for (std::size_t L = 0; L < N; ++L) {
        H[L][0] = LoadBE32(Blocks + 8 * L);
        H[L][1] = LoadBE32(Blocks + 8 * L + 4);
    }
    for (int S = 0; S < Stages; ++S) DesLanes<N>(H, Subkeys + 32 * S);
    for (std::size_t L = 0; L < N; ++L) {
        StoreBE32(Blocks + 8 * L, H[L][0]);
        StoreBE32(Blocks + 8 * L + 4, H[L][1]);
    }
}

// Chaining mode 0 of the 8-byte DES classes, with Stages stages a block: the enciphering subkeys at K, the
// deciphering ones at K + 32 Stages.
template <int Stages>
std::size_t DesChain(const std::uint32_t* K, const std::uint8_t* S, std::uint8_t* D, std::size_t Size,
                     std::uint8_t* F, bool Decipher) noexcept {
    return RunChain<8, 3>(
        S, D, Size, F, Decipher, [K](std::uint8_t* Block) { DesBlocks<1, Stages>(Block, K); },
        [K](auto N, std::uint8_t* Blocks) { DesBlocks<decltype(N)::value, Stages>(Blocks, K + 32 * Stages); });
}

// N consecutive 24-byte blocks of TCipher_3TDES in place: each stage runs DES over the three 8-byte blocks of
// every block with one subkey set (the stages at Subkeys, + 32, + 64), and w1 and w2 of each block change
// places between the stages.
template <std::size_t N>
void Des3TBlocks(std::uint8_t* Blocks, const std::uint32_t* Subkeys) noexcept {
    std::uint32_t H[3 * N][2];  // H[3b + j]: 8-byte block j of block b, that is w(2j), w(2j+1)
    for (std::size_t L = 0; L < 3 * N; ++L) {
        H[L][0] = LoadBE32(Blocks + 8 * L);
        H[L][1] = LoadBE32(Blocks + 8 * L + 4);
    }
    for (int S = 0; S < 3; ++S) {
        if (S)
            for (std::size_t B = 0; B < N; ++B) std::swap(H[3 * B][1], H[3 * B + 1][0]);
        DesLanes<3 * N>(H, Subkeys + 32 * S);
    }
    for (std::size_t L = 0; L < 3 * N; ++L) {
        StoreBE32(Blocks + 8 * L, H[L][0]);
        StoreBE32(Blocks + 8 * L + 4, H[L][1]);
    }
}

}  // namespace

void TCipher_1DES::SetupKey(const std::uint8_t* Key, int) noexcept {
    MakeSubkeys(Key, false, Schedule());
    MakeSubkeys(Key, true, Schedule() + 32);
}

void TCipher_1DES::EncryptBlock(std::uint8_t* Block) const noexcept { DesBlocks<1, 1>(Block, Schedule()); }

void TCipher_1DES::DecryptBlock(std::uint8_t* Block) const noexcept { DesBlocks<1, 1>(Block, Schedule() + 32); }

std::size_t TCipher_1DES::ChainWholeBlocks(const std::uint8_t* S, std::uint8_t* D, std::size_t Size, std::uint8_t* F,
                                           bool Decipher) const noexcept {
    return DesChain<1>(Schedule(), S, D, Size, F, Decipher);
}

// Schedule: K1 enc, K2 dec, K3 enc (enciphering), then K3 dec, K2 enc, K1 dec (deciphering), 32 words each.
void TCipher_3DES::SetupKey(const std::uint8_t* Key, int) noexcept {
    std::uint32_t* S = Schedule();
    MakeSubkeys(Key, false, S);
    MakeSubkeys(Key + 8, true, S + 32);
    MakeSubkeys(Key + 16, false, S + 64);
    MakeSubkeys(Key + 16, true, S + 96);
    MakeSubkeys(Key + 8, false, S + 128);
    MakeSubkeys(Key, true, S + 160);
}

void TCipher_3DES::EncryptBlock(std::uint8_t* Block) const noexcept { DesBlocks<1, 3>(Block, Schedule()); }

void TCipher_3DES::DecryptBlock(std::uint8_t* Block) const noexcept { DesBlocks<1, 3>(Block, Schedule() + 96); }

std::size_t TCipher_3DES::ChainWholeBlocks(const std::uint8_t* S, std::uint8_t* D, std::size_t Size, std::uint8_t* F,
                                           bool Decipher) const noexcept {
    return DesChain<3>(Schedule(), S, D, Size, F, Decipher);
}

void TCipher_3TDES::EncryptBlock(std::uint8_t* Block) const noexcept { Des3TBlocks<1>(Block, Schedule()); }

void TCipher_3TDES::DecryptBlock(std::uint8_t* Block) const noexcept { Des3TBlocks<1>(Block, Schedule() + 96); }

std::size_t TCipher_3TDES::ChainWholeBlocks(const std::uint8_t* S, std::uint8_t* D, std::size_t Size,
                                            std::uint8_t* F, bool Decipher) const noexcept {
    const std::uint32_t* K = Schedule();
    return RunChain<24, 2>(
        S, D, Size, F, Decipher, [K](std::uint8_t* Block) { Des3TBlocks<1>(Block, K); },
        [K](auto N, std::uint8_t* Blocks) { Des3TBlocks<decltype(N)::value>(Blocks, K + 96); });
}

// ==== Blowfish ===========================================================================================
// Schedule: the P-array (18 words), then the four S-boxes (256 words each).

namespace {

inline std::uint32_t BlowfishF(const std::uint32_t* S, std::uint32_t X) noexcept {
    return ((S[X >> 24] + S[256 + ((X >> 16) & 0xFF)]) ^ S[512 + ((X >> 8) & 0xFF)]) + S[768 + (X & 0xFF)];
}

// Blowfish of N blocks side by side, as their big-endian halves L[i], R[i]. Deciphering is enciphering with
// the P-array in reverse order.
template <bool Decipher, std::size_t N>
inline void BlowfishLanes(const std::uint32_t* P, std::uint32_t* L, std::uint32_t* R) noexcept {
    const std::uint32_t* S = P + 18;
    const auto Pk = [P](int I) { return Decipher ? P[17 - I] : P[I]; };
    for (int I = 0; I < 16; I += 2) {
        for (std::size_t J = 0; J < N; ++J) {
            L[J] ^= Pk(I);
            R[J] ^= BlowfishF(S, L[J]);
        }
        for (std::size_t J = 0; J < N; ++J) {
            R[J] ^= Pk(I + 1);
            L[J] ^= BlowfishF(S, R[J]);
        }
    }
    for (std::size_t J = 0; J < N; ++J) {
        L[J] ^= Pk(16);
        R[J] ^= Pk(17);
        std::swap(L[J], R[J]);
    }
}

// N consecutive blocks in place.
template <bool Decipher, std::size_t N>
void BlowfishBlocks(const std::uint32_t* P, std::uint8_t* Blocks) noexcept {
    std::uint32_t L[N], R[N];
    for (std::size_t J = 0; J < N; ++J) {
        L[J] = LoadBE32(Blocks + 8 * J);
        R[J] = LoadBE32(Blocks + 8 * J + 4);
    }
    BlowfishLanes<Decipher, N>(P, L, R);
    for (std::size_t J = 0; J < N; ++J) {
        StoreBE32(Blocks + 8 * J, L[J]);
        StoreBE32(Blocks + 8 * J + 4, R[J]);
    }
}

}  // namespace

void TCipher_Blowfish::SetupKey(const std::uint8_t* Key, int Size) noexcept {
    std::uint32_t* P = Schedule();
    std::memcpy(P, BlowfishInitP, sizeof(BlowfishInitP));
    std::memcpy(P + 18, BlowfishInitS, sizeof(BlowfishInitS));
    // The key bytes given are cycled; an empty key acts as a zero key, which changes nothing.
    const int N = Size > 0 ? Size : 1;
    for (int I = 0, J = 0; I < 18; ++I) {
        std::uint32_t W = 0;
        for (int B = 0; B < 4; ++B, J = (J + 1) % N) W = W << 8 | Key[J];
        P[I] ^= W;
    }
    std::uint32_t L = 0, R = 0;
    for (int I = 0; I < 18 + 1024; I += 2) {
        BlowfishLanes<false, 1>(P, &L, &R);
        P[I] = L;
        P[I + 1] = R;
    }
}

void TCipher_Blowfish::EncryptBlock(std::uint8_t* Block) const noexcept { BlowfishBlocks<false, 1>(Schedule(), Block); }

void TCipher_Blowfish::DecryptBlock(std::uint8_t* Block) const noexcept { BlowfishBlocks<true, 1>(Schedule(), Block); }

std::size_t TCipher_Blowfish::ChainWholeBlocks(const std::uint8_t* S, std::uint8_t* D, std::size_t Size,
                                               std::uint8_t* F, bool Decipher) const noexcept {
    const std::uint32_t* P = Schedule();
    return RunChain<8, 8>(
        S, D, Size, F, Decipher, [P](std::uint8_t* Block) { BlowfishBlocks<false, 1>(P, Block); },
        [P](auto N, std::uint8_t* Blocks) { BlowfishBlocks<true, decltype(N)::value>(P, Blocks); });
}

// ==== Twofish ============================================================================================
// Words little-endian. Schedule: the 40 round subkeys, then the key-dependent S-boxes merged with the MDS
// matrix, one 256-word table per input byte, so g(X) = T0[x0] ^ T1[x1] ^ T2[x2] ^ T3[x3].
//
// The odd subkeys differ from the published key schedule and are part of the format of cipher ids 5 and 6:
//   K[2i]   = A + B                        (as published)
//   K[2i+1] = ROL(A + (B shr 1), 9)        (published: ROL(A + 2B, 9))
// with A = h(2i * 0x01010101, Me), B = ROL(h((2i+1) * 0x01010101, Mo), 8); B shr 1 is a logical shift.

namespace {

struct TTwofishTables {
    std::uint8_t Q[2][256];
};

TTwofishTables MakeTwofishTables() {
    TTwofishTables T{};
    for (int N = 0; N < 2; ++N)
        for (int X = 0; X < 256; ++X) {
            const auto Ror4 = [](unsigned V) { return ((V >> 1) | (V << 3)) & 15; };
            unsigned A = X >> 4, B = X & 15;
            unsigned A1 = A ^ B, B1 = (A ^ Ror4(B) ^ (8 * A)) & 15;
            unsigned A2 = TwofishQT[N][0][A1], B2 = TwofishQT[N][1][B1];
            unsigned A3 = A2 ^ B2, B3 = (A2 ^ Ror4(B2) ^ (8 * A2)) & 15;
            unsigned A4 = TwofishQT[N][2][A3], B4 = TwofishQT[N][3][B3];
            T.Q[N][X] = std::uint8_t(16 * B4 + A4);
        }
    return T;
}

const TTwofishTables Twofish = MakeTwofishTables();

// The chain of q permutations and key bytes for byte position J of h, with key words L[0..K).
inline std::uint8_t TwofishChain(int J, std::uint8_t Y, const std::uint32_t* L, int K) noexcept {
    const auto& Q = Twofish.Q;
    const auto Kb = [&](int W) { return std::uint8_t(L[W] >> (8 * J)); };
    static constexpr int First[4] = {1, 0, 0, 1}, Second[4] = {1, 1, 0, 0};
    static constexpr int Third[4] = {0, 1, 0, 1}, Fourth[4] = {0, 0, 1, 1}, Fifth[4] = {1, 0, 1, 0};
    if (K == 4) Y = Q[First[J]][Y] ^ Kb(3);
    if (K >= 3) Y = Q[Second[J]][Y] ^ Kb(2);
    return Q[Fifth[J]][Q[Fourth[J]][Q[Third[J]][Y] ^ Kb(1)] ^ Kb(0)];
}

// y * MDS column J, as a word (row i of the product in byte i).
inline std::uint32_t TwofishMdsColumn(int J, std::uint8_t Y) noexcept {
    std::uint32_t W = 0;
    for (int I = 0; I < 4; ++I) W |= std::uint32_t(GMul(TwofishMDS[I][J], Y, 0x169)) << (8 * I);
    return W;
}

std::uint32_t TwofishH(std::uint32_t X, const std::uint32_t* L, int K) noexcept {
    std::uint32_t Z = 0;
    for (int J = 0; J < 4; ++J) Z ^= TwofishMdsColumn(J, TwofishChain(J, std::uint8_t(X >> (8 * J)), L, K));
    return Z;
}

inline std::uint32_t TwofishG(const std::uint32_t* T, std::uint32_t X) noexcept {
    return T[X & 0xFF] ^ T[256 + ((X >> 8) & 0xFF)] ^ T[512 + ((X >> 16) & 0xFF)] ^ T[768 + (X >> 24)];
}

}  // namespace

void TCipher_Twofish::SetupKey(const std::uint8_t* Key, int Size) noexcept {
    const int K = Size <= 16 ? 2 : Size <= 24 ? 3 : 4;
    std::uint32_t Me[4], Mo[4], S[4];
    for (int I = 0; I < K; ++I) {
        Me[I] = LoadLE32(Key + 8 * I);
        Mo[I] = LoadLE32(Key + 8 * I + 4);
        // S[K-1-i] = RS * key bytes 8i..8i+7: h and g take the S words in reverse order.
        std::uint32_t W = 0;
        for (int R = 0; R < 4; ++R) {
            std::uint8_t V = 0;
            for (int M = 0; M < 8; ++M) V ^= GMul(TwofishRS[R][M], Key[8 * I + M], 0x14D);
            W |= std::uint32_t(V) << (8 * R);
        }
        S[K - 1 - I] = W;
    }
    std::uint32_t* Sub = Schedule();
    for (int I = 0; I < 20; ++I) {
        const std::uint32_t A = TwofishH(std::uint32_t(2 * I) * 0x01010101u, Me, K);
        const std::uint32_t B = Rol(TwofishH(std::uint32_t(2 * I + 1) * 0x01010101u, Mo, K), 8);
        Sub[2 * I] = A + B;
        Sub[2 * I + 1] = Rol(A + (FPublishedSubkeys ? 2 * B : B >> 1), 9);
    }
    std::uint32_t* T = Schedule() + 40;
    for (int J = 0; J < 4; ++J)
        for (int X = 0; X < 256; ++X) T[256 * J + X] = TwofishMdsColumn(J, TwofishChain(J, std::uint8_t(X), S, K));
    SecureZero(Me, sizeof(Me));
    SecureZero(Mo, sizeof(Mo));
    SecureZero(S, sizeof(S));
}

namespace {

// Twofish deciphering of N consecutive blocks in place, side by side (their lookups overlap).
template <std::size_t N>
void TwofishDecryptBlocks(const std::uint32_t* K, std::uint8_t* Blocks) noexcept {
    const std::uint32_t* T = K + 40;
    std::uint32_t X0[N], X1[N], X2[N], X3[N];
    for (std::size_t L = 0; L < N; ++L) {
        const std::uint8_t* B = Blocks + 16 * L;
        X2[L] = LoadLE32(B) ^ K[4];
        X3[L] = LoadLE32(B + 4) ^ K[5];
        X0[L] = LoadLE32(B + 8) ^ K[6];
        X1[L] = LoadLE32(B + 12) ^ K[7];
    }
    for (int R = 14; R >= 0; R -= 2) {
        for (std::size_t L = 0; L < N; ++L) {
            const std::uint32_t T0 = TwofishG(T, X2[L]), T1 = TwofishG(T, Rol(X3[L], 8));
            X0[L] = Rol(X0[L], 1) ^ (T0 + T1 + K[2 * R + 10]);
            X1[L] = Ror(X1[L] ^ (T0 + 2 * T1 + K[2 * R + 11]), 1);
        }
        for (std::size_t L = 0; L < N; ++L) {
            const std::uint32_t T0 = TwofishG(T, X0[L]), T1 = TwofishG(T, Rol(X1[L], 8));
            X2[L] = Rol(X2[L], 1) ^ (T0 + T1 + K[2 * R + 8]);
            X3[L] = Ror(X3[L] ^ (T0 + 2 * T1 + K[2 * R + 9]), 1);
        }
    }
    for (std::size_t L = 0; L < N; ++L) {
        std::uint8_t* B = Blocks + 16 * L;
        StoreLE32(B, X0[L] ^ K[0]);
        StoreLE32(B + 4, X1[L] ^ K[1]);
        StoreLE32(B + 8, X2[L] ^ K[2]);
        StoreLE32(B + 12, X3[L] ^ K[3]);
    }
}

void TwofishEncryptBlock(const std::uint32_t* K, std::uint8_t* Block) noexcept {
    const std::uint32_t* T = K + 40;
    std::uint32_t X0 = LoadLE32(Block) ^ K[0], X1 = LoadLE32(Block + 4) ^ K[1], X2 = LoadLE32(Block + 8) ^ K[2],
                  X3 = LoadLE32(Block + 12) ^ K[3];
    for (int R = 0; R < 16; R += 2) {
        std::uint32_t T0 = TwofishG(T, X0), T1 = TwofishG(T, Rol(X1, 8));
        X2 = Ror(X2 ^ (T0 + T1 + K[2 * R + 8]), 1);
        X3 = Rol(X3, 1) ^ (T0 + 2 * T1 + K[2 * R + 9]);
        T0 = TwofishG(T, X2);
        T1 = TwofishG(T, Rol(X3, 8));
        X0 = Ror(X0 ^ (T0 + T1 + K[2 * R + 10]), 1);
        X1 = Rol(X1, 1) ^ (T0 + 2 * T1 + K[2 * R + 11]);
    }
    StoreLE32(Block, X2 ^ K[4]);
    StoreLE32(Block + 4, X3 ^ K[5]);
    StoreLE32(Block + 8, X0 ^ K[6]);
    StoreLE32(Block + 12, X1 ^ K[7]);
}

}  // namespace

#if defined(__x86_64__) || defined(__i386__)
namespace {

bool HasGatherInstructions() noexcept {
    static const bool Has = __builtin_cpu_supports("avx2");
    return Has;
}

// g of the words in X (eight blocks' words), its four byte lookups as gathers; Rotated gives g(ROL(X, 8)),
// whose byte j is byte j - 1 of X, so only the tables the bytes go to change.
template <bool Rotated>
__attribute__((target("avx2"))) inline __m256i TwofishGather(const int* T, __m256i X) noexcept {
    const __m256i Byte = _mm256_set1_epi32(0xFF);
    const __m256i X0 = _mm256_and_si256(X, Byte), X1 = _mm256_and_si256(_mm256_srli_epi32(X, 8), Byte),
                  X2 = _mm256_and_si256(_mm256_srli_epi32(X, 16), Byte), X3 = _mm256_srli_epi32(X, 24);
    const __m256i Y0 = _mm256_i32gather_epi32(T, Rotated ? X3 : X0, 4);
    const __m256i Y1 = _mm256_i32gather_epi32(T + 256, Rotated ? X0 : X1, 4);
    const __m256i Y2 = _mm256_i32gather_epi32(T + 512, Rotated ? X1 : X2, 4);
    const __m256i Y3 = _mm256_i32gather_epi32(T + 768, Rotated ? X2 : X3, 4);
    return _mm256_xor_si256(_mm256_xor_si256(Y0, Y1), _mm256_xor_si256(Y2, Y3));
}

template <int Shift>
__attribute__((target("avx2"))) inline __m256i RolVector(__m256i X) noexcept {
    return _mm256_or_si256(_mm256_slli_epi32(X, Shift), _mm256_srli_epi32(X, 32 - Shift));
}

// Four registers of two blocks each (one block a 128-bit half) to the four words of the eight blocks, and
// back: the same dword transpose within each half both ways.
__attribute__((target("avx2"))) inline void TransposeWords(__m256i (&W)[4]) noexcept {
    const __m256i A = _mm256_unpacklo_epi32(W[0], W[1]), B = _mm256_unpackhi_epi32(W[0], W[1]);
    const __m256i C = _mm256_unpacklo_epi32(W[2], W[3]), D = _mm256_unpackhi_epi32(W[2], W[3]);
    W[0] = _mm256_unpacklo_epi64(A, C);
    W[1] = _mm256_unpackhi_epi64(A, C);
    W[2] = _mm256_unpacklo_epi64(B, D);
    W[3] = _mm256_unpackhi_epi64(B, D);
}

__attribute__((target("avx2"))) inline __m256i Broadcast(std::uint32_t W) noexcept { return _mm256_set1_epi32(int(W)); }

// One half round of deciphering on Sets groups: words A and B feed g; C := ROL(C, 1) xor (T0 + T1 + K0) and
// D := ROR(D xor (T0 + 2 T1 + K1), 1).
template <int Sets>
__attribute__((target("avx2"))) inline void TwofishHalfRound(__m256i (&X)[Sets][4], const int* T, int A, int B, int C,
                                                              int D, __m256i K0, __m256i K1) noexcept {
    for (int S = 0; S < Sets; ++S) {
        const __m256i T0 = TwofishGather<false>(T, X[S][A]), T1 = TwofishGather<true>(T, X[S][B]);
        const __m256i Sum = _mm256_add_epi32(T0, T1);
        X[S][C] = _mm256_xor_si256(RolVector<1>(X[S][C]), _mm256_add_epi32(Sum, K0));
        X[S][D] = RolVector<31>(_mm256_xor_si256(X[S][D], _mm256_add_epi32(_mm256_add_epi32(Sum, T1), K1)));
    }
}

// Twofish deciphering of 8 * Sets consecutive blocks in place, eight blocks to a vector register (lane i of
// register j holds word j of one block) and the Sets groups side by side, so that one group's gathers run
// while another waits for its own.
template <int Sets>
__attribute__((target("avx2"))) void TwofishDecryptGather(const std::uint32_t* K, std::uint8_t* Blocks) noexcept {
    const int* T = reinterpret_cast<const int*>(K + 40);
    __m256i X[Sets][4];  // X0..X3 of the scalar form
    for (int S = 0; S < Sets; ++S) {
        __m256i W[4];
        for (int I = 0; I < 4; ++I)
            W[I] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Blocks + 128 * S + 32 * I));
        TransposeWords(W);
        X[S][2] = _mm256_xor_si256(W[0], Broadcast(K[4]));
        X[S][3] = _mm256_xor_si256(W[1], Broadcast(K[5]));
        X[S][0] = _mm256_xor_si256(W[2], Broadcast(K[6]));
        X[S][1] = _mm256_xor_si256(W[3], Broadcast(K[7]));
    }
    for (int R = 14; R >= 0; R -= 2) {
        TwofishHalfRound<Sets>(X, T, 2, 3, 0, 1, Broadcast(K[2 * R + 10]), Broadcast(K[2 * R + 11]));
        TwofishHalfRound<Sets>(X, T, 0, 1, 2, 3, Broadcast(K[2 * R + 8]), Broadcast(K[2 * R + 9]));
    }
    for (int S = 0; S < Sets; ++S) {
        __m256i W[4];
        for (int I = 0; I < 4; ++I) W[I] = _mm256_xor_si256(X[S][I], Broadcast(K[I]));
        TransposeWords(W);
        for (int I = 0; I < 4; ++I)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(Blocks + 128 * S + 32 * I), W[I]);
    }
}

}  // namespace
#else
namespace {
bool HasGatherInstructions() noexcept { return false; }
template <int Sets>
void TwofishDecryptGather(const std::uint32_t*, std::uint8_t*) noexcept {}
}  // namespace
#endif

TCipher_Twofish::TCipher_Twofish(bool PublishedSubkeys)
    : TCipher(16, 32, 4256),
      FPublishedSubkeys(PublishedSubkeys),
      FVector(CipherInstructionsAllowed() && HasGatherInstructions()) {}

void TCipher_Twofish::EncryptBlock(std::uint8_t* Block) const noexcept { TwofishEncryptBlock(Schedule(), Block); }

void TCipher_Twofish::DecryptBlock(std::uint8_t* Block) const noexcept { TwofishDecryptBlocks<1>(Schedule(), Block); }

std::size_t TCipher_Twofish::ChainWholeBlocks(const std::uint8_t* S, std::uint8_t* D, std::size_t Size,
                                              std::uint8_t* F, bool Decipher) const noexcept {
    const std::uint32_t* K = Schedule();
    const auto EncryptOne = [K](std::uint8_t* Block) { TwofishEncryptBlock(K, Block); };
    if (Decipher && FVector)
        return RunChain<16, 16, 8, 4>(S, D, Size, F, Decipher, EncryptOne, [K](auto N, std::uint8_t* Blocks) {
            if constexpr (decltype(N)::value >= 8)
                TwofishDecryptGather<decltype(N)::value / 8>(K, Blocks);
            else
                TwofishDecryptBlocks<decltype(N)::value>(K, Blocks);
        });
    return RunChain<16, 4>(S, D, Size, F, Decipher, EncryptOne, [K](auto N, std::uint8_t* Blocks) {
        TwofishDecryptBlocks<decltype(N)::value>(K, Blocks);
    });
}

// ==== Square =============================================================================================
// The state is four rows of four bytes, row i = block bytes 4i..4i+3, kept as little-endian words. One
// round is  X := pi(gamma(theta(X))) xor k[t]: theta multiplies each row by the circulant matrix of
// c = (2, 1, 1, 3) over GF(2^8) mod x^8+x^7+x^6+x^5+x^4+x^2+1, gamma is the S-box, pi transposes, and the
// whole cipher is eight rounds after X := theta^-1(P) xor k[0]. Moving theta across the key additions gives
// the table form: enciphering keys theta(k[0..7]), k[8]; deciphering keys k[8], k[7..1], theta(k[0]).
// Key schedule, rows r0..r3 of the previous round key:
//   r0 ^= rotl(r3) ^ C(t)  (C(t) = x^(t-1) in the first byte);  r1 ^= r0;  r2 ^= r1;  r3 ^= r2.

namespace {

constexpr unsigned SquarePoly = 0x1F5;

struct TSquareTables {
    std::uint8_t S[256], InvS[256];
    std::uint32_t Te[4][256], Td[4][256];  // gamma (or its inverse) then the row mix, by input row
    std::uint8_t Theta[4], InvTheta[4];    // the row-mix coefficients c and their inverse
};

constexpr TSquareTables MakeSquareTables() {
    TSquareTables T{};
    // gamma: inversion in GF(2^8), then the affine map whose columns are these bytes, plus 0xB1.
    constexpr std::uint8_t Affine[8] = {0x7F, 0xDA, 0xBC, 0x78, 0xF0, 0x60, 0xC0, 0x80};
    for (int X = 0; X < 256; ++X) {
        const std::uint8_t Inv = GInverse(std::uint8_t(X), SquarePoly);
        std::uint8_t S = 0xB1;
        for (int B = 0; B < 8; ++B)
            if ((Inv >> B) & 1) S ^= Affine[B];
        T.S[X] = S;
        T.InvS[S] = std::uint8_t(X);
    }
    T.Theta[0] = 2, T.Theta[1] = 1, T.Theta[2] = 1, T.Theta[3] = 3;
    // The inverse row mix: invert the circulant matrix of c by Gauss-Jordan elimination.
    std::uint8_t M[4][8] = {};
    for (int I = 0; I < 4; ++I) {
        for (int J = 0; J < 4; ++J) M[I][J] = T.Theta[(J - I + 4) % 4];
        M[I][4 + I] = 1;
    }
    for (int Col = 0; Col < 4; ++Col) {
        int Pivot = Col;
        while (M[Pivot][Col] == 0) ++Pivot;
        for (int J = 0; J < 8; ++J) std::swap(M[Col][J], M[Pivot][J]);
        const std::uint8_t Inv = GInverse(M[Col][Col], SquarePoly);
        for (int J = 0; J < 8; ++J) M[Col][J] = GMul(M[Col][J], Inv, SquarePoly);
        for (int R = 0; R < 4; ++R)
            if (R != Col && M[R][Col]) {
                const std::uint8_t F = M[R][Col];
                for (int J = 0; J < 8; ++J) M[R][J] ^= GMul(F, M[Col][J], SquarePoly);
            }
    }
    for (int J = 0; J < 4; ++J) T.InvTheta[J] = M[0][4 + J];
    FillMixTables(T.Te, T.S, T.Theta, SquarePoly);
    FillMixTables(T.Td, T.InvS, T.InvTheta, SquarePoly);
    return T;
}

constexpr TSquareTables Square = MakeSquareTables();

// Row-mix of one row word with coefficients C: byte j of the result is sum over k of row[k] * C[(j - k) mod 4].
std::uint32_t SquareMixRow(std::uint32_t Row, const std::uint8_t* C) noexcept {
    std::uint32_t W = 0;
    for (int K = 0; K < 4; ++K) {
        const std::uint8_t A = std::uint8_t(Row >> (8 * K));
        for (int J = 0; J < 4; ++J) W ^= std::uint32_t(GMul(A, C[(J - K + 4) % 4], SquarePoly)) << (8 * J);
    }
    return W;
}

// N blocks side by side (their lookups overlap), in place. One round: new row i = sum over rows k of
// T_k[byte i of row k], xor the round key; the last round takes the S-box alone.
template <std::size_t N>
void SquareCrypt(std::uint8_t* Blocks, const std::uint32_t (*T)[256], const std::uint8_t* S,
                 const std::uint32_t* K) noexcept {
    std::uint32_t Y[N][4];
    for (std::size_t L = 0; L < N; ++L)
        for (int I = 0; I < 4; ++I) Y[L][I] = LoadLE32(Blocks + 16 * L + 4 * I) ^ K[I];
    const auto Byte = [](std::uint32_t Row, int I) { return (Row >> (8 * I)) & 0xFF; };
    for (int R = 1; R < 8; ++R)
        for (std::size_t L = 0; L < N; ++L) {
            const std::uint32_t Z[4] = {Y[L][0], Y[L][1], Y[L][2], Y[L][3]};
            for (int I = 0; I < 4; ++I)
                Y[L][I] = T[0][Byte(Z[0], I)] ^ T[1][Byte(Z[1], I)] ^ T[2][Byte(Z[2], I)] ^ T[3][Byte(Z[3], I)] ^
                          K[4 * R + I];
        }
    for (std::size_t L = 0; L < N; ++L) {
        const std::uint32_t Z[4] = {Y[L][0], Y[L][1], Y[L][2], Y[L][3]};
        for (int I = 0; I < 4; ++I)
            Y[L][I] = (std::uint32_t(S[Byte(Z[0], I)]) | std::uint32_t(S[Byte(Z[1], I)]) << 8 |
                       std::uint32_t(S[Byte(Z[2], I)]) << 16 | std::uint32_t(S[Byte(Z[3], I)]) << 24) ^
                      K[32 + I];
    }
    for (std::size_t L = 0; L < N; ++L)
        for (int I = 0; I < 4; ++I) StoreLE32(Blocks + 16 * L + 4 * I, Y[L][I]);
}

}  // namespace

// Schedule: 9 enciphering round keys, then 9 deciphering round keys, 4 row words each.
void TCipher_Square::SetupKey(const std::uint8_t* Key, int) noexcept {
    std::uint32_t Rk[9][4];
    for (int I = 0; I < 4; ++I) Rk[0][I] = LoadLE32(Key + 4 * I);
    for (int T = 1; T <= 8; ++T) {
        Rk[T][0] = Rk[T - 1][0] ^ std::rotr(Rk[T - 1][3], 8) ^ (1u << (T - 1));
        for (int I = 1; I < 4; ++I) Rk[T][I] = Rk[T - 1][I] ^ Rk[T][I - 1];
    }
    std::uint32_t* E = Schedule();
    std::uint32_t* D = Schedule() + 36;
    for (int T = 0; T <= 8; ++T)
        for (int I = 0; I < 4; ++I) {
            E[4 * T + I] = T < 8 ? SquareMixRow(Rk[T][I], Square.Theta) : Rk[T][I];
            D[4 * T + I] = T == 0 ? Rk[8][I] : T < 8 ? Rk[8 - T][I] : SquareMixRow(Rk[0][I], Square.Theta);
        }
    SecureZero(Rk, sizeof(Rk));
}

void TCipher_Square::EncryptBlock(std::uint8_t* Block) const noexcept {
    SquareCrypt<1>(Block, Square.Te, Square.S, Schedule());
}

void TCipher_Square::DecryptBlock(std::uint8_t* Block) const noexcept {
    SquareCrypt<1>(Block, Square.Td, Square.InvS, Schedule() + 36);
}

std::size_t TCipher_Square::ChainWholeBlocks(const std::uint8_t* S, std::uint8_t* D, std::size_t Size,
                                             std::uint8_t* F, bool Decipher) const noexcept {
    const std::uint32_t* K = Schedule();
    return RunChain<16, 2>(
        S, D, Size, F, Decipher, [K](std::uint8_t* Block) { SquareCrypt<1>(Block, Square.Te, Square.S, K); },
        [K](auto N, std::uint8_t* Blocks) {
            SquareCrypt<decltype(N)::value>(Blocks, Square.Td, Square.InvS, K + 36);
        });
}
