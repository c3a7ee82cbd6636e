#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/KVRCipher.h"
#include "tests/foundation/CipherFixtures.h"

namespace {

using CipherFixtures::Bytes;
using CipherFixtures::Hex;
using CipherFixtures::ToHex;

// Twofish with the published odd-subkey rule: checks everything but that rule against published vectors.
class TPublishedTwofish : public TCipher_Twofish {
public:
    TPublishedTwofish() : TCipher_Twofish(true) {}
};

// Rijndael on its table code even where the processor has AES instructions.
class TTableRijndael : public TCipher_Rijndael {
public:
    TTableRijndael() : TCipher_Rijndael(false) {}
};

template <typename C>
std::unique_ptr<TCipher> Make() {
    return std::make_unique<C>();
}

struct TBlockCase {
    const char* Name;
    std::unique_ptr<TCipher> (*Create)();
    const char* Key;
    const char* Plain;
    const char* Cipher;
};

// Published single-block vectors of the standard primitives:
//   AES: FIPS-197 appendix C.1 (AES-128) and C.2 (AES-192).
//   DES: the worked example key 133457799BBCDFF1 of the classic DES walkthrough, and NIST SP 800-17 /
//        SP 800-20 known-answer entries: variable plaintext (key 0101010101010101), variable key, permutation
//        operation and substitution table (each also checked with `openssl enc -des-ecb -provider legacy`).
//   Triple DES (8-byte blocks): the worked example of NIST SP 800-67 ("The qufck brown fox jump"), also
//        checked with `openssl enc -des-ede3`.
//   Blowfish: Schneier's published ECB test vectors (1993/1995 vector set; also checked with Python's
//        cryptography package).
//   Twofish: the designers' ECB_TBL known-answer test, I = 1 (zero key, zero block), 128 and 256 bits.
//   Square: the designers' reference test vector (key and plaintext 00 01 .. 0F).
const TBlockCase PublishedBlocks[] = {
    {"AES-128 C.1", &Make<TCipher_Rijndael>, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES-192 C.2", &Make<TCipher_Rijndael>, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"AES-128 C.1 tables", &Make<TTableRijndael>, "000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES-192 C.2 tables", &Make<TTableRijndael>, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"DES worked example", &Make<TCipher_1DES>, "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"DES SP 800-17 VPT 1", &Make<TCipher_1DES>, "0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"DES SP 800-17 VPT 64", &Make<TCipher_1DES>, "0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
    {"DES parity ignored", &Make<TCipher_1DES>, "0000000000000000", "8000000000000000", "95f8a5e5dd31d900"},
    {"DES SP 800-20 VK 1", &Make<TCipher_1DES>, "8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"DES SP 800-20 VK 2", &Make<TCipher_1DES>, "4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    {"DES SP 800-20 PO 1", &Make<TCipher_1DES>, "1046913489980131", "0000000000000000", "88d55e54f54c97b4"},
    {"DES SP 800-20 SB 1", &Make<TCipher_1DES>, "7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
    {"TDEA SP 800-67 1", &Make<TCipher_3DES>, "0123456789abcdef23456789abcdef01456789abcdef0123", "5468652071756663",
     "a826fd8ce53b855f"},
    {"TDEA SP 800-67 2", &Make<TCipher_3DES>, "0123456789abcdef23456789abcdef01456789abcdef0123", "6b2062726f776e20",
     "cce21c8112256fe6"},
    {"TDEA SP 800-67 3", &Make<TCipher_3DES>, "0123456789abcdef23456789abcdef01456789abcdef0123", "666f78206a756d70",
     "68d5c05dd9b6b900"},
    {"Blowfish zero", &Make<TCipher_Blowfish>, "0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"Blowfish ones", &Make<TCipher_Blowfish>, "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"Blowfish 3000..", &Make<TCipher_Blowfish>, "3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {"Blowfish 0123..", &Make<TCipher_Blowfish>, "0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    {"Blowfish 1111..", &Make<TCipher_Blowfish>, "1111111111111111", "1111111111111111", "2466dd878b963c9d"},
    {"Blowfish fedc..", &Make<TCipher_Blowfish>, "fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    {"Blowfish 0131..", &Make<TCipher_Blowfish>, "0131d9619dc1376e", "5cd54ca83def57da", "b1b8cc0b250f09a0"},
    {"Twofish-128 KAT I=1", &Make<TPublishedTwofish>, "00000000000000000000000000000000",
     "00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
    {"Twofish-256 KAT I=1", &Make<TPublishedTwofish>,
     "0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "57ff739d4dc92c1bd7fc01700cc8216f"},
    {"Square reference", &Make<TCipher_Square>, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f",
     "7c3491d94994e70f0ec2e7a5ccb5a14f"},
};

TEST(KVRCipher, PublishedBlockVectors) {
    for (const TBlockCase& C : PublishedBlocks) {
        const std::unique_ptr<TCipher> Cipher = C.Create();
        const Bytes Key = Hex(C.Key);
        Cipher->Init(Key.data(), int(Key.size()), nullptr);
        Bytes Block = Hex(C.Plain);
        Cipher->EncryptBlock(Block.data());
        EXPECT_EQ(ToHex(Block), C.Cipher) << C.Name;
        Cipher->DecryptBlock(Block.data());
        EXPECT_EQ(ToHex(Block), C.Plain) << C.Name;
    }
}

struct THashCase {
    const char* Name;
    THashClass Create;
    const char* Text;
    const char* Digest;
};

// Published digests: MD4 from RFC 1320 appendix A.5; RIPEMD-128 and RIPEMD-256 from the designers' test
// vector list (the RIPEMD page of Bosselaers, Dobbertin and Preneel).
const THashCase PublishedDigests[] = {
    {"MD4 empty", &THash_MD4::Create, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"MD4 a", &THash_MD4::Create, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"MD4 abc", &THash_MD4::Create, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"MD4 message digest", &THash_MD4::Create, "message digest", "d9130a8164549fe818874806e1c7014b"},
    {"MD4 a-z", &THash_MD4::Create, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"MD4 A-Za-z0-9", &THash_MD4::Create, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "043f8582f241db351ce627e153e7f0e4"},
    {"MD4 8 x 1234567890", &THash_MD4::Create,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {"RIPEMD-128 empty", &THash_RipeMD128::Create, "", "cdf26213a150dc3ecb610f18f6b38b46"},
    {"RIPEMD-128 a", &THash_RipeMD128::Create, "a", "86be7afa339d0fc7cfc785e72f578d33"},
    {"RIPEMD-128 abc", &THash_RipeMD128::Create, "abc", "c14a12199c66e4ba84636b0f69144c77"},
    {"RIPEMD-128 message digest", &THash_RipeMD128::Create, "message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
    {"RIPEMD-128 a-z", &THash_RipeMD128::Create, "abcdefghijklmnopqrstuvwxyz", "fd2aa607f71dc8f510714922b371834e"},
    {"RIPEMD-128 abcdbcde..", &THash_RipeMD128::Create, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "a1aa0689d0fafa2ddc22e88b49133a06"},
    {"RIPEMD-128 8 x 1234567890", &THash_RipeMD128::Create,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "3f45ef194732c2dbb2c4a2c769795fa3"},
    {"RIPEMD-256 empty", &THash_RipeMD256::Create, "", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
    {"RIPEMD-256 a", &THash_RipeMD256::Create, "a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
    {"RIPEMD-256 abc", &THash_RipeMD256::Create, "abc",
     "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
    {"RIPEMD-256 message digest", &THash_RipeMD256::Create, "message digest",
     "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
    {"RIPEMD-256 a-z", &THash_RipeMD256::Create, "abcdefghijklmnopqrstuvwxyz",
     "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
    {"RIPEMD-256 8 x 1234567890", &THash_RipeMD256::Create,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
};

TEST(KVRCipher, PublishedDigests) {
    for (const THashCase& C : PublishedDigests) {
        const std::unique_ptr<THash> H = C.Create();
        H->Start();
        H->Update(C.Text, std::strlen(C.Text));
        H->Finish();
        EXPECT_EQ(ToHex(H->Digest(), std::size_t(H->DigestSize())), C.Digest) << C.Name;
    }
}

TEST(KVRCipher, DigestDoesNotDependOnHowInputIsSplit) {
    std::mt19937 Rng(7);
    std::string Text(1000, '\0');
    for (char& Ch : Text) Ch = char(Rng());
    for (const THashClass Class : {&THash_MD4::Create, &THash_RipeMD128::Create, &THash_RipeMD256::Create}) {
        const std::unique_ptr<THash> Whole = Class(), Parts = Class();
        Whole->Start();
        Whole->Update(Text.data(), Text.size());
        Whole->Finish();
        Parts->Start();
        for (std::size_t At = 0; At < Text.size();) {
            const std::size_t N = std::min<std::size_t>(Rng() % 130, Text.size() - At);
            Parts->Update(Text.data() + At, N);
            At += N;
        }
        Parts->Finish();
        EXPECT_EQ(ToHex(Whole->Digest(), 32), ToHex(Parts->Digest(), 32)) << Whole->ClassName();
    }
}

TEST(KVRCipher, Rijndael32ByteKeyUsesItsOwnExpansion) {
    // FIPS-197 C.3 gives 8ea2b7ca516745bfeafc49904b496089 for this key; the engine's expansion differs from
    // column 12 on, so the block must come out differently. The pinned value agrees with the textbook
    // implementation of that expansion in tests/data/ciphers/gen_fixtures.py. The AES instructions run the
    // rounds on the keys the class expanded, so they must give the same block as the tables.
    for (const auto Create : {&Make<TCipher_Rijndael>, &Make<TTableRijndael>}) {
        const std::unique_ptr<TCipher> C = Create();
        const Bytes Key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        C->Init(Key.data(), 32, nullptr);
        Bytes Block = Hex("00112233445566778899aabbccddeeff");
        C->EncryptBlock(Block.data());
        EXPECT_NE(ToHex(Block), "8ea2b7ca516745bfeafc49904b496089");
        EXPECT_EQ(ToHex(Block), "7db8ca4ebc1555cd9b4e8c321b572299");
        C->DecryptBlock(Block.data());
        EXPECT_EQ(ToHex(Block), "00112233445566778899aabbccddeeff");
        // A whole buffer deciphers with the same rounds, several blocks a step.
        Bytes Buffer = Hex("7db8ca4ebc1555cd9b4e8c321b572299");
        C->Init(Key.data(), 32, Bytes(16, 0).data());
        C->DecryptBuffer(Buffer.data(), Buffer.data(), Buffer.size());
        EXPECT_EQ(ToHex(Buffer), "00112233445566778899aabbccddeeff");
    }
}

// Rijndael with its round-key columns in view.
class TPeekRijndael : public TCipher_Rijndael {
public:
    std::string Column(int I) const { return ToHex(reinterpret_cast<const std::uint8_t*>(Schedule() + I), 4); }
};

TEST(KVRCipher, Rijndael32ByteKeyExpansionDepartsFromFipsAtColumn12) {
    // Key of FIPS-197 appendix A.3. Columns 8-11 are A.3's w8-w11; from column 12 on the engine's expansion
    // (the extra xor of t3 into t4) gives its own columns, here as the expansion of
    // tests/data/ciphers/gen_fixtures.py computes them, where A.3 has a8b09c1a 93d194cd be49846e b75d5b9a.
    TPeekRijndael C;
    const Bytes Key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    C.Init(Key.data(), 32, nullptr);
    const char* Columns[] = {"9ba35411", "8e6925af", "a51a8b5f", "2067fcde",
                             "88d760c4", "8ce4b8ca", "a54f7067", "85f0673e"};
    for (int I = 0; I < 8; ++I) EXPECT_EQ(C.Column(8 + I), Columns[I]) << "column " << 8 + I;
}

TEST(KVRCipher, RijndaelInstructionsAndTablesAgree) {
    std::mt19937 Rng(17);
    for (const int Size : {16, 24, 32})
        for (int I = 0; I < 20; ++I) {
            Bytes Key(static_cast<std::size_t>(Size)), Block(16);
            for (auto& K : Key) K = std::uint8_t(Rng());
            for (auto& B : Block) B = std::uint8_t(Rng());
            TCipher_Rijndael Fast;
            TTableRijndael Tables;
            Fast.Init(Key.data(), Size, nullptr);
            Tables.Init(Key.data(), Size, nullptr);
            Bytes A = Block, B = Block;
            Fast.EncryptBlock(A.data());
            Tables.EncryptBlock(B.data());
            EXPECT_EQ(A, B) << Size;
            Fast.DecryptBlock(A.data());
            Tables.DecryptBlock(B.data());
            EXPECT_EQ(A, Block) << Size;
            EXPECT_EQ(B, Block) << Size;
        }
    // Whole pages in chaining mode 0: the instructions run their own chain loop.
    for (const int Size : {16, 24, 32}) {
        Bytes Key(static_cast<std::size_t>(Size)), Page(4056);
        for (auto& K : Key) K = std::uint8_t(Rng());
        for (auto& P : Page) P = std::uint8_t(Rng());
        TCipher_Rijndael Fast;
        TTableRijndael Tables;
        Fast.Init(Key.data(), Size, Fast.StartValue());
        Tables.Init(Key.data(), Size, Tables.StartValue());
        Bytes A = Page, B = Page;
        Fast.EncryptBuffer(A.data(), A.data(), A.size());
        Tables.EncryptBuffer(B.data(), B.data(), B.size());
        EXPECT_EQ(A, B) << Size;
        EXPECT_EQ(ToHex(Fast.ChainValue(), 16), ToHex(Tables.ChainValue(), 16)) << Size;
        Fast.RestartChain();
        Fast.DecryptBuffer(A.data(), A.data(), A.size());
        EXPECT_EQ(A, Page) << Size;
    }
}

TEST(KVRCipher, TwofishOddSubkeysDifferFromPublished) {
    for (const int Size : {16, 32}) {
        const Bytes Key(std::size_t(Size), 0);
        TCipher_Twofish Engine;
        TPublishedTwofish Published;
        Engine.Init(Key.data(), Size, nullptr);
        Published.Init(Key.data(), Size, nullptr);
        Bytes A(16, 0), B(16, 0);
        Engine.EncryptBlock(A.data());
        Published.EncryptBlock(B.data());
        EXPECT_NE(A, B) << Size;
        if (Size == 16) {
            // Agrees with the textbook Twofish of tests/data/ciphers/gen_fixtures.py under the same rule.
            EXPECT_EQ(ToHex(A), "9ccca731b3d900d85d912173155ba26d");
        }
    }
}

TEST(KVRCipher, TripleDesOverThreeBlocks) {
    // With K1 = K2 = K3 the last sub-block is single DES of itself; the first two are mixed by the exchange
    // of w1 and w2 between the stages.
    const Bytes K = Hex("133457799bbcdff1");
    Bytes Key3;
    for (int I = 0; I < 3; ++I) Key3.insert(Key3.end(), K.begin(), K.end());
    TCipher_3TDES T;
    T.Init(Key3.data(), 24, nullptr);
    TCipher_1DES D;
    D.Init(K.data(), 8, nullptr);
    const Bytes Plain = Hex("0123456789abcdef" "0123456789abcdef" "0123456789abcdef");
    Bytes Block = Plain;
    T.EncryptBlock(Block.data());
    EXPECT_EQ(ToHex(Block.data() + 16, 8), "85e813540f0ab405");
    EXPECT_NE(ToHex(Block.data(), 8), "85e813540f0ab405");
    EXPECT_NE(ToHex(Block.data() + 8, 8), "85e813540f0ab405");
    T.DecryptBlock(Block.data());
    EXPECT_EQ(Block, Plain);
    // The 8-byte EDE class with three equal keys is single DES.
    TCipher_3DES E;
    E.Init(Key3.data(), 24, nullptr);
    Bytes One = Hex("0123456789abcdef");
    E.EncryptBlock(One.data());
    EXPECT_EQ(ToHex(One), "85e813540f0ab405");
}

TEST(KVRCipher, ShortKeysAreZeroPadded) {
    struct Case {
        const char* Name;
        std::unique_ptr<TCipher> (*Create)();
        int Short;
    };
    const Case Cases[] = {{"Twofish 20", &Make<TCipher_Twofish>, 20}, {"Twofish 10", &Make<TCipher_Twofish>, 10},
                          {"Rijndael 20", &Make<TCipher_Rijndael>, 20}, {"Square 5", &Make<TCipher_Square>, 5},
                          {"3DES 11", &Make<TCipher_3TDES>, 11}, {"DES 3", &Make<TCipher_1DES>, 3}};
    for (const Case& C : Cases) {
        const std::unique_ptr<TCipher> A = C.Create(), B = C.Create();
        Bytes Key(std::size_t(A->MaxKeySize()), 0);
        for (int I = 0; I < C.Short; ++I) Key[std::size_t(I)] = std::uint8_t(17 * I + 3);
        const int Padded = C.Short <= 16 ? 16 : C.Short <= 24 ? 24 : 32;  // the schedule the short key selects
        A->Init(Key.data(), C.Short, nullptr);
        B->Init(Key.data(), std::min(Padded, A->MaxKeySize()), nullptr);
        Bytes X(std::size_t(A->CipherBlockSize()), 0x5A), Y = X;
        A->EncryptBlock(X.data());
        B->EncryptBlock(Y.data());
        EXPECT_EQ(X, Y) << C.Name;
    }
    // A longer key is cut to the maximum.
    TCipher_Square S1, S2;
    Bytes Long(40, 0x33);
    S1.Init(Long.data(), 40, nullptr);
    S2.Init(Long.data(), 16, nullptr);
    EXPECT_EQ(ToHex(S1.StartValue(), 16), ToHex(S2.StartValue(), 16));
}

TEST(KVRCipher, BlowfishCyclesTheKeyItIsGiven) {
    TCipher_Blowfish A, B;
    const Bytes Short = Hex("0123456789");
    Bytes Cycled;
    while (Cycled.size() < 56) Cycled.insert(Cycled.end(), Short.begin(), Short.end());
    A.Init(Short.data(), 5, nullptr);
    B.Init(Cycled.data(), 55, nullptr);  // 11 whole cycles: the same words as the 5-byte key
    Bytes X(8, 1), Y(8, 1);
    A.EncryptBlock(X.data());
    B.EncryptBlock(Y.data());
    EXPECT_EQ(X, Y);
}

// ---- chaining mode 0 -----------------------------------------------------------------------------------

std::vector<std::unique_ptr<TCipher>> AllCiphers() {
    std::vector<std::unique_ptr<TCipher>> V;
    V.push_back(std::make_unique<TCipher_Rijndael>());
    V.push_back(std::make_unique<TTableRijndael>());
    V.push_back(std::make_unique<TCipher_1DES>());
    V.push_back(std::make_unique<TCipher_3DES>());
    V.push_back(std::make_unique<TCipher_3TDES>());
    V.push_back(std::make_unique<TCipher_Blowfish>());
    V.push_back(std::make_unique<TCipher_Twofish>());
    V.push_back(std::make_unique<TCipher_Square>());
    return V;
}

TEST(KVRCipher, ModeZeroFollowsItsDefinition) {
    // The chain written out with single blocks: C = E(P ^ F), F = C ^ F; final part K = E(F), out = in ^ K.
    std::mt19937 Rng(11);
    for (const auto& C : AllCiphers()) {
        const std::size_t B = std::size_t(C->CipherBlockSize());
        Bytes Key(std::size_t(C->MaxKeySize()));
        for (auto& K : Key) K = std::uint8_t(Rng());
        C->Init(Key.data(), int(Key.size()), nullptr);
        for (const std::size_t Size : {std::size_t(0), std::size_t(5), B, 3 * B + 5, std::size_t(4056)}) {
            Bytes Plain(Size);
            for (auto& P : Plain) P = std::uint8_t(Rng());
            Bytes F(C->StartValue(), C->StartValue() + B), Expected(Size);
            std::size_t At = 0;
            for (; At + B <= Size; At += B) {
                Bytes T(B);
                for (std::size_t I = 0; I < B; ++I) T[I] = Plain[At + I] ^ F[I];
                C->EncryptBlock(T.data());
                for (std::size_t I = 0; I < B; ++I) {
                    Expected[At + I] = T[I];
                    F[I] ^= T[I];
                }
            }
            if (At < Size) {
                Bytes K = F;
                C->EncryptBlock(K.data());
                for (std::size_t I = 0; At + I < Size; ++I) Expected[At + I] = Plain[At + I] ^ K[I];
            }
            C->RestartChain();
            Bytes Out(Size);
            C->EncryptBuffer(Plain.data(), Out.data(), Size);
            EXPECT_EQ(Out, Expected) << C->ClassName() << " size " << Size;
            C->RestartChain();
            C->DecryptBuffer(Out.data(), Out.data(), Size);  // in place
            EXPECT_EQ(Out, Plain) << C->ClassName() << " size " << Size;
        }
    }
}

// Keeps the ciphers made in its scope on their portable code; restores the default on leaving it.
class TPortableCode {
public:
    TPortableCode() { AllowCipherInstructions(false); }
    ~TPortableCode() { AllowCipherInstructions(true); }
    TPortableCode(const TPortableCode&) = delete;
    TPortableCode& operator=(const TPortableCode&) = delete;
};

// Mode 0 written out with one EncryptBlock or DecryptBlock call a block, from chain value F (left updated).
Bytes OneBlockPath(const TCipher& C, const Bytes& In, Bytes& F, bool Decipher) {
    const std::size_t B = std::size_t(C.CipherBlockSize());
    Bytes Out(In.size());
    std::size_t At = 0;
    for (; At + B <= In.size(); At += B) {
        Bytes T(In.begin() + std::ptrdiff_t(At), In.begin() + std::ptrdiff_t(At + B));
        if (Decipher) {
            C.DecryptBlock(T.data());
            for (std::size_t I = 0; I < B; ++I) {
                Out[At + I] = T[I] ^ F[I];  // P = D(C) ^ F
                F[I] ^= In[At + I];         // F = C ^ F
            }
        } else {
            for (std::size_t I = 0; I < B; ++I) T[I] ^= F[I];
            C.EncryptBlock(T.data());  // C = E(P ^ F)
            for (std::size_t I = 0; I < B; ++I) {
                Out[At + I] = T[I];
                F[I] ^= T[I];  // F = C ^ F
            }
        }
    }
    if (At < In.size()) {  // final part, both directions: K = E(F), out = in ^ K, F = K ^ F
        Bytes K = F;
        C.EncryptBlock(K.data());
        for (std::size_t I = 0; At + I < In.size(); ++I) Out[At + I] = In[At + I] ^ K[I];
        for (std::size_t I = 0; I < B; ++I) F[I] ^= K[I];
    }
    return Out;
}

TEST(KVRCipher, BuffersAgreeWithTheOneBlockPath) {
    // Whole buffers go through each class's own loops, which decipher several blocks a step (16 at a time on
    // the 512-bit AES instructions where the processor has them, then 8, 4 and 1 on the 128-bit ones, 16 with
    // vector gathers for Twofish, 2 to 8 side by side in the portable code)
    // and finish with fewer. Every count of blocks from 0 to 40, with no, a short and an almost whole final
    // part, and the page sizes, on the processor's instructions and on the portable code, must give the
    // bytes and the chain value of mode 0 written out with the portable one-block routines. Each buffer is
    // processed in place, and again from an odd address to another in two calls split at a block boundary.
    struct Case {
        const char* Name;
        std::unique_ptr<TCipher> (*Create)();
        int KeyBytes;
    };
    const Case Cases[] = {
        {"Rijndael_128 (id 0)", &Make<TCipher_Rijndael>, 16}, {"Rijndael, 24-byte key", &Make<TCipher_Rijndael>, 24},
        {"Rijndael_256 (id 1)", &Make<TCipher_Rijndael>, 32}, {"DES_Single (id 2)", &Make<TCipher_1DES>, 8},
        {"DES_Triple (id 3)", &Make<TCipher_3TDES>, 16},      {"TCipher_3DES", &Make<TCipher_3DES>, 24},
        {"Blowfish (id 4)", &Make<TCipher_Blowfish>, 32},     {"Twofish_128 (id 5)", &Make<TCipher_Twofish>, 16},
        {"Twofish_256 (id 6)", &Make<TCipher_Twofish>, 32},   {"Square (id 7)", &Make<TCipher_Square>, 16},
    };
    std::mt19937 Rng(23);
    for (const Case& C : Cases) {
        Bytes Key(std::size_t(C.KeyBytes));
        for (auto& K : Key) K = std::uint8_t(Rng());
        std::unique_ptr<TCipher> Reference, Portable;
        {
            const TPortableCode Scope;
            Reference = C.Create();
            Portable = C.Create();
        }
        const std::unique_ptr<TCipher> Fast = C.Create();
        for (TCipher* X : {Reference.get(), Portable.get(), Fast.get()}) X->InitKey("many lengths", nullptr);
        const std::size_t B = std::size_t(Reference->CipherBlockSize());
        std::vector<std::size_t> Sizes = {4056, 4096};
        for (std::size_t N = 0; N <= 40; ++N)
            for (const std::size_t Tail : {std::size_t(0), std::size_t(1), B - 1}) Sizes.push_back(N * B + Tail);
        for (const std::size_t Size : Sizes) {
            Bytes In(Size);
            for (auto& P : In) P = std::uint8_t(Rng());
            for (const bool Decipher : {true, false}) {
                Bytes F(Reference->StartValue(), Reference->StartValue() + B);
                const Bytes Expected = OneBlockPath(*Reference, In, F, Decipher);
                for (TCipher* X : {Fast.get(), Portable.get()}) {
                    const std::string Where = std::string(C.Name) + (X == Fast.get() ? ", instructions" : ", portable") +
                                              (Decipher ? ", decipher " : ", encipher ") + std::to_string(Size);
                    const auto Run = [X, Decipher](const std::uint8_t* S, std::uint8_t* D, std::size_t N) {
                        if (Decipher)
                            X->DecryptBuffer(S, D, N);
                        else
                            X->EncryptBuffer(S, D, N);
                    };
                    X->RestartChain();
                    Bytes Out = In;
                    Run(Out.data(), Out.data(), Size);
                    EXPECT_EQ(Out, Expected) << Where << " in place";
                    EXPECT_EQ(ToHex(X->ChainValue(), B), ToHex(F)) << Where << " in place";
                    X->RestartChain();
                    Bytes Src(Size + 1), Dst(Size + 1);
                    std::copy(In.begin(), In.end(), Src.begin() + 1);
                    const std::size_t Split = Size / B / 3 * B;
                    Run(Src.data() + 1, Dst.data() + 1, Split);
                    Run(Src.data() + 1 + Split, Dst.data() + 1 + Split, Size - Split);
                    EXPECT_EQ(Bytes(Dst.begin() + 1, Dst.end()), Expected) << Where << " odd address, two calls";
                    EXPECT_EQ(ToHex(X->ChainValue(), B), ToHex(F)) << Where << " odd address, two calls";
                }
            }
        }
    }
}

TEST(KVRCipher, ModeZeroDeciphersBytesMadeOutside) {
    // Ciphertext byte i = (7i + 3) mod 251 (no 16-block period, so a chain value carried wrongly across a step
    // of 16 blocks shows), 29 whole blocks (a step of each size: 16, 8, 4, 1) and 5 bytes, start value 16 x
    // 0xFF, under the FIPS-197 C.1 and C.2 keys. The plaintext and the final chain value were made with
    // Python's cryptography package: AES-ECB deciphering of each block (also checked with `openssl enc -d
    // -aes-128-ecb -nopad` and -aes-192-ecb) xored with the chain value, the chain value xored with each
    // ciphertext block, the final part xored with AES-ECB of the chain value.
    struct Case {
        const char* Key;
        const char* Plain;
        const char* Chain;
    };
    const Case Cases[] = {
        {"000102030405060708090a0b0c0d0e0f",
         "4877f1418de7c417de34a347274d632e2ada4a6b22b1db21f67ef1e52eba61aa78c01fb42a404323cadf287d0b7fe089"
         "7c3dc914f63a5e84577d25bcd84d5520369a635c26f7860881fd8426f7fac316e6bd4d13cebcb99e3a62648f8e43beb8"
         "91423e7a9abc9742fb34060691d5b7000acdf35401370569a2ca1f399a3c3113f875a0fd4bd26dae016e48a94b14b99c"
         "abcc310b54b78480328782646c8a51311af13bf9e06ddb6181fa2c06801cc656f559982f9b37d2245fc7e31808d7cdf7"
         "99e7ab01695cfb656a2c6d223c92399446793c548a8653fa9bf41fcd7dedf117d6dc399c66e96a4f010e6a6153270b38"
         "64adbfe9582ab910c2efe70fa8aa1cda023c404751aed8a134498562cb1f47c54686c86dc5acfa790a1ac7d3a2c0fcbd"
         "283442847757fda0fc35f5e53dc71b2319ec319e95f4b30702b7b16358590933d7a661fd00f5363f87e355a7f0357026"
         "cbebfb61f31b80459ea4de57c459e802093df8059c05cd5a8ec4dea084f59b0f2bf6b88d8e7d48fec39a06eef8950f46"
         "04a1eb22b820719d858938dfe4e614d3eb5420a6e7f302b546bf0f80a2fd514b507145fca39bdfc76cfbecb06b76c626"
         "87251f91cdfd032fd4a3d05450e7d3a13e5c42591d274882261dd67a04db3b5f377e7294ad",
         "5871c22ed2932164c3abe8753c8fcdaf"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617",
         "77c77193551c534175b51e9418aa59a64bfe17d0f79350173e51e7b8753c4bca7e6d6924abf714363afac42616d978cc"
         "68c5f89585570ed422423a80fb92e9dd1f53398de9467eb76424f053d47aeda4eccd2baf3027a80d8fa20cd83cf44cab"
         "2a3970d1442b5e1fe9e03ada688f02bcae5bcde1dfaf4dc8ef62e66bdeca059e46299ec78bab818ded4550f34172336c"
         "413850b566e4b3e209862325e0de129d5fc84c4d975d6aadba115d9ff39d8e9f18cdf2c3d953c8e14bff6908ad6352a4"
         "654813101998c37ba57a25dd64fc2bd3bf28a079662a6b8f4d9dbb5afe152c9ab4e632c5267e498eb48d5f7d4b3faecb"
         "8fef26f394f79be3af286bba8efeb030fe335e41c4020054197d0ba85523aff22591ad33ed0b7f8ea51bca95bbb1f7b3"
         "720b483a2fa38a2622f45f9ec51deb4020a414f269c969473815c0f86352bac6049313d2c771cfac9fa38774be8612f3"
         "3f74c21cfa41acefae848004cd5f9528b2baafb692e7a4f773c40465cfb96cb008224e9c1e50009d55efd592d242ed79"
         "91ff28afea9b4c1fc26644b05ea54e8f2dcb47b506b39fd1d8ded0a4693c60d28a1a6d930e8936a78e0817383bcba1f8"
         "19547e7f4cbd38ef0cfc7ad472818ee1a060ad80407824ab1d076eadcf197b8d2db97e480b",
         "42b6cef27475c02584a1a6381a550da8"},
    };
    Bytes Cipher(29 * 16 + 5);
    for (std::size_t I = 0; I < Cipher.size(); ++I) Cipher[I] = std::uint8_t((7 * I + 3) % 251);
    const Bytes Start(16, 0xFF);
    for (const Case& C : Cases) {
        const Bytes Key = Hex(C.Key);
        std::unique_ptr<TCipher> Portable;
        {
            const TPortableCode Scope;
            Portable = Make<TCipher_Rijndael>();
        }
        const std::unique_ptr<TCipher> Fast = Make<TCipher_Rijndael>();
        for (TCipher* X : {Fast.get(), Portable.get()}) {
            const std::string Where = std::string(C.Key) + (X == Fast.get() ? ", instructions" : ", portable");
            X->Init(Key.data(), int(Key.size()), Start.data());
            Bytes Data = Cipher;
            X->DecryptBuffer(Data.data(), Data.data(), Data.size());
            EXPECT_EQ(ToHex(Data), C.Plain) << Where;
            EXPECT_EQ(ToHex(X->ChainValue(), 16), C.Chain) << Where;
            X->RestartChain();
            X->EncryptBuffer(Data.data(), Data.data(), Data.size());
            EXPECT_EQ(Data, Cipher) << Where;
        }
    }
}

TEST(KVRCipher, ChainRunsAcrossCalls) {
    // Enciphering a buffer in two calls equals one call when the split falls on a block boundary.
    for (const auto& C : AllCiphers()) {
        const std::size_t B = std::size_t(C->CipherBlockSize());
        const Bytes Key(std::size_t(C->MaxKeySize()), 9);
        C->Init(Key.data(), int(Key.size()), nullptr);
        Bytes Plain(5 * B + 3);
        for (std::size_t I = 0; I < Plain.size(); ++I) Plain[I] = std::uint8_t(I * 7);
        Bytes One(Plain.size()), Two(Plain.size());
        C->EncryptBuffer(Plain.data(), One.data(), Plain.size());
        C->RestartChain();
        C->EncryptBuffer(Plain.data(), Two.data(), 2 * B);
        C->EncryptBuffer(Plain.data() + 2 * B, Two.data() + 2 * B, Plain.size() - 2 * B);
        EXPECT_EQ(One, Two) << C->ClassName();
    }
}

TEST(KVRCipher, InitialValue) {
    TCipher_Rijndael C;
    const Bytes Key(16, 1);
    // No initial value: the start value is the encipherment of a block of 0xFF.
    C.Init(Key.data(), 16, nullptr);
    Bytes Ff(16, 0xFF);
    C.EncryptBlock(Ff.data());
    EXPECT_EQ(ToHex(C.StartValue(), 16), ToHex(Ff));
    // The cipher's own start value as initial value: one block of 0xFF (the page routines' case).
    C.Init(Key.data(), 16, C.StartValue());
    EXPECT_EQ(ToHex(C.StartValue(), 16), std::string(32, 'f'));
    EXPECT_EQ(ToHex(C.ChainValue(), 16), std::string(32, 'f'));
    // Any other block is copied.
    const Bytes Iv = Hex("000102030405060708090a0b0c0d0e0f");
    C.Init(Key.data(), 16, Iv.data());
    EXPECT_EQ(ToHex(C.StartValue(), 16), ToHex(Iv));
}

TEST(KVRCipher, StateFlagsAndClearState) {
    TCipher_Blowfish C;
    EXPECT_EQ(C.StateFlags(), 0u);
    std::uint8_t Buf[8] = {};
    try {
        C.EncryptBuffer(Buf, Buf, 8);
        FAIL() << "enciphered before Init";
    } catch (const ECipherException& E) {
        EXPECT_EQ(E.ErrorNumber(), 3);
        EXPECT_STREQ(E.what(), "TCipher_Blowfish is not initialized call Init() or InitKey() before.");
    }
    EXPECT_THROW(C.DecryptBuffer(Buf, Buf, 8), ECipherException);
    const Bytes Key(8, 1);
    C.Init(Key.data(), 8, nullptr);
    EXPECT_EQ(C.StateFlags(), TCipher::sfInitialized);
    C.InitKey("secret", C.StartValue());
    EXPECT_EQ(C.StateFlags(), TCipher::sfInitialized | TCipher::sfKeyed);
    C.ClearState();
    EXPECT_EQ(C.StateFlags(), 0u);
    EXPECT_EQ(ToHex(C.StartValue(), 8), std::string(16, 'f'));
    EXPECT_THROW(C.EncryptBuffer(Buf, Buf, 8), ECipherException);
}

// Blowfish with its key schedule in view.
class TPeekBlowfish : public TCipher_Blowfish {
public:
    using TCipher::Schedule;
};

TEST(KVRCipher, ClearStateWipesTheKeySchedule) {
    // Destruction runs ClearState, so this is also what a released cipher leaves behind.
    TPeekBlowfish C;
    C.InitKey("a password", nullptr);
    const auto ScheduleBytes = [&C] {
        return Bytes(reinterpret_cast<const std::uint8_t*>(C.Schedule()),
                     reinterpret_cast<const std::uint8_t*>(C.Schedule()) + C.ScheduleSize());
    };
    ASSERT_NE(ScheduleBytes(), Bytes(std::size_t(C.ScheduleSize()), 0));
    Bytes Buf(20, 3);
    C.EncryptBuffer(Buf.data(), Buf.data(), Buf.size());  // leaves key stream of the final part in Scratch
    C.ClearState();
    EXPECT_EQ(ScheduleBytes(), Bytes(std::size_t(C.ScheduleSize()), 0));
    EXPECT_EQ(ToHex(C.StartValue(), 8), std::string(16, 'f'));
    EXPECT_EQ(ToHex(C.ChainValue(), 8), std::string(16, 'f'));
}

// Placement storage for one object, to look at what its destructor leaves in memory.
template <typename T>
struct TStorage {
    alignas(T) std::uint8_t Bytes[sizeof(T)];
    bool Holds(const std::uint8_t* P, std::size_t N) const {
        return std::search(Bytes, Bytes + sizeof(T), P, P + N) != Bytes + sizeof(T);
    }
};

TEST(KVRCipher, ReleasedHashLeavesNoDigestOrInput) {
    // A 20-byte input: its tail stays in the block buffer until Finish.
    const std::string Text = "pass word, 20 bytes.";
    TStorage<THash_RipeMD256> Mem;
    auto* H = new (Mem.Bytes) THash_RipeMD256;
    H->Start();
    H->Update(Text.data(), Text.size());
    EXPECT_TRUE(Mem.Holds(reinterpret_cast<const std::uint8_t*>(Text.data()), Text.size()));
    H->Finish();
    const Bytes Digest(H->Digest(), H->Digest() + H->DigestSize());
    EXPECT_FALSE(Mem.Holds(reinterpret_cast<const std::uint8_t*>(Text.data()), Text.size())) << "input after Finish";
    ASSERT_TRUE(Mem.Holds(Digest.data(), Digest.size()));
    H->~THash_RipeMD256();
    EXPECT_FALSE(Mem.Holds(Digest.data(), 8)) << "digest after release";
}

TEST(KVRCipher, CreateCipherKeysOnlyWithAPassword) {
    // No password: unkeyed, and enciphering is refused.
    const std::unique_ptr<TCipher> Bare = CreateCipher<TCipher_Twofish>();
    EXPECT_EQ(Bare->StateFlags(), 0u);
    std::uint8_t Buf[16] = {};
    EXPECT_THROW(Bare->EncryptBuffer(Buf, Buf, sizeof(Buf)), ECipherException);
    EXPECT_EQ(CreateCipher<TCipher_Twofish>("")->StateFlags(), 0u);
    // A password keys it with RIPEMD-256 and the encipherment of a block of 0xFF as start value.
    const std::unique_ptr<TCipher> Keyed = CreateCipher<TCipher_Twofish>("Pass Word");
    EXPECT_EQ(Keyed->StateFlags(), TCipher::sfKeyed | TCipher::sfInitialized);
    TCipher_Twofish Expected;
    Expected.SetKeyHashClass(&THash_RipeMD256::Create);
    Expected.InitKey("Pass Word", nullptr);
    EXPECT_EQ(ToHex(Keyed->StartValue(), 16), ToHex(Expected.StartValue(), 16));
    EXPECT_NE(ToHex(Keyed->StartValue(), 16), std::string(32, 'f'));
}

TEST(KVRCipher, NoClassCarriesSelfTestData) {
    const char* Expected[] = {"TCipher_Rijndael.TestVector not implemented 20", "TCipher_1DES.TestVector not implemented",
                              "TCipher_3DES.TestVector not implemented 24", "TCipher_3TDES.TestVector not implemented 25",
                              "TCipher_Blowfish.TestVector not implemented 21", "TCipher_Twofish.TestVector not implemented 26",
                              "TCipher_Square.TestVector not implemented 27"};
    std::vector<std::unique_ptr<TCipher>> Ciphers;
    for (auto& C : AllCiphers())
        if (std::strcmp(C->ClassName(), "TCipher_Rijndael") != 0 || Ciphers.empty()) Ciphers.push_back(std::move(C));
    ASSERT_EQ(Ciphers.size(), std::size(Expected));
    for (std::size_t I = 0; I < Ciphers.size(); ++I) {
        try {
            Ciphers[I]->TestVector();
            ADD_FAILURE() << Expected[I];
        } catch (const host::Exception& E) {
            EXPECT_STREQ(E.what(), Expected[I]);
        }
    }
    const std::pair<THashClass, const char*> Hashes[] = {
        {&THash_MD4::Create, "THash_MD4.TestVector not implemented 28"},
        {&THash_RipeMD128::Create, "THash_RipeMD128.TestVector not implemented 30"},
        {&THash_RipeMD256::Create, "THash_RipeMD256.TestVector not implemented 31"}};
    for (const auto& [Create, Text] : Hashes) {
        try {
            Create()->TestVector();
            ADD_FAILURE() << Text;
        } catch (const host::Exception& E) {
            EXPECT_STREQ(E.what(), Text);
        }
    }
}

TEST(KVRCipher, InitKeyHashesThePasswordBytes) {
    // InitKey = Init(first Min(digest, MaxKeySize) bytes of the key hash of the password).
    struct Case {
        std::unique_ptr<TCipher> (*Create)();
        THashClass Hash;
    };
    const Case Cases[] = {{&Make<TCipher_1DES>, &THash_RipeMD128::Create},
                          {&Make<TCipher_Rijndael>, &THash_RipeMD256::Create},
                          {&Make<TCipher_Blowfish>, nullptr}};  // nullptr: the default, RIPEMD-256
    for (const Case& C : Cases) {
        const std::unique_ptr<TCipher> A = C.Create(), B = C.Create();
        A->SetKeyHashClass(C.Hash);
        A->InitKey("Pass Word", nullptr);
        const std::unique_ptr<THash> H = C.Hash ? C.Hash() : THash_RipeMD256::Create();
        H->Start();
        H->Update("Pass Word", 9);
        H->Finish();
        B->Init(H->Digest(), std::min(H->DigestSize(), B->MaxKeySize()), nullptr);
        EXPECT_EQ(ToHex(A->StartValue(), 8), ToHex(B->StartValue(), 8)) << A->ClassName();
        EXPECT_EQ(ToHex(A->ChainValue(), 8), ToHex(A->StartValue(), 8)) << A->ClassName();
    }
}

// ---- cross-checks against independent implementations (fixtures generated once) ------------------------

TEST(KVRCipher, AgreesWithCryptoPlusPlus) {
    // tests/data/ciphers/cryptopp_vectors.txt: random keys and blocks through Crypto++ (gen_cryptopp.cpp).
    int Checked = 0;
    for (const auto& R : CipherFixtures::Read("cryptopp_vectors.txt")) {
        const std::string& Kind = R[0];
        if (Kind == "page") continue;  // page vectors: KVRSecurity tests
        if (Kind == "md4" || Kind == "ripemd128" || Kind == "ripemd256") {
            const std::unique_ptr<THash> H = Kind == "md4"         ? THash_MD4::Create()
                                             : Kind == "ripemd128" ? THash_RipeMD128::Create()
                                                                   : THash_RipeMD256::Create();
            const Bytes M = Hex(R[2]);
            H->Start();
            H->Update(M.data(), M.size());
            H->Finish();
            EXPECT_EQ(ToHex(H->Digest(), std::size_t(H->DigestSize())), R[3]) << Kind << " " << M.size();
        } else {
            std::unique_ptr<TCipher> C = Kind == "square"     ? Make<TCipher_Square>()
                                         : Kind == "twofish"  ? Make<TPublishedTwofish>()
                                         : Kind == "blowfish" ? Make<TCipher_Blowfish>()
                                         : Kind == "des"      ? Make<TCipher_1DES>()
                                                              : Make<TCipher_Rijndael>();
            const Bytes Key = Hex(R[1]);
            C->Init(Key.data(), int(Key.size()), nullptr);
            Bytes Block = Hex(R[2]);
            C->EncryptBlock(Block.data());
            EXPECT_EQ(ToHex(Block), R[3]) << Kind << " key " << R[1];
            C->DecryptBlock(Block.data());
            EXPECT_EQ(ToHex(Block), R[2]) << Kind << " key " << R[1];
        }
        ++Checked;
    }
    EXPECT_EQ(Checked, 12 + 12 + 15 + 6 + 8 + 33);
}

TEST(KVRCipher, AgreesWithOpenSslEcb) {
    // tests/data/ciphers/openssl_ecb.txt: `openssl enc -aes-128-ecb / -des-ecb / -bf-ecb -nopad`.
    int Checked = 0;
    for (const auto& R : CipherFixtures::Read("openssl_ecb.txt")) {
        std::unique_ptr<TCipher> C = R[0] == "aes-128-ecb" ? Make<TCipher_Rijndael>()
                                     : R[0] == "des-ecb"   ? Make<TCipher_1DES>()
                                                           : Make<TCipher_Blowfish>();
        const Bytes Key = Hex(R[1]);
        C->Init(Key.data(), int(Key.size()), nullptr);
        Bytes Data = Hex(R[2]);
        for (std::size_t At = 0; At < Data.size(); At += std::size_t(C->CipherBlockSize()))
            C->EncryptBlock(Data.data() + At);
        EXPECT_EQ(ToHex(Data), R[3]) << R[0] << " key " << R[1];
        ++Checked;
    }
    EXPECT_EQ(Checked, 24);
}

}  // namespace
