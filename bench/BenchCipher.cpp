// Throughput of every page cipher id in chaining mode 0, both directions, over 4096-byte buffers with the
// key set up once (the page routines keep their keyed ciphers the same way), beside a reference:
//   - Rijndael ids: OpenSSL's CBC (EVP_aes_128_cbc / EVP_aes_256_cbc). Deciphering mode 0 has CBC's shape
//     (each block needs only ciphertext), enciphering is serial in both. Rijndael_256 expands its key its
//     own way but runs the 14 rounds of AES-256.
//   - Twofish ids: libgcrypt's CBC Twofish (GCRY_CIPHER_TWOFISH128 / GCRY_CIPHER_TWOFISH).
//   - every id: its own one-block path, that is mode 0 written out with one virtual EncryptBlock or
//     DecryptBlock call per block.
// Both sides process the buffer in place. Each figure is the best of five runs; MB = 2^20 bytes. The ratio
// is engine time / reference time (reference MB/s over engine MB/s): below 1 the engine is faster.
// With --portable the engine keeps to its portable code (tables instead of AES instructions, no gathers).

#include <gcrypt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/foundation/KVRSecurity.h"

namespace {

constexpr std::size_t BufferSize = 4096;

// Processes Count buffers of BufferSize bytes in place.
using TWork = std::function<void(std::uint8_t* Buffer, std::size_t Count)>;

// MB/s of Work: the buffer count is doubled until one run takes 20 ms, then the best of five runs.
double MegabytesPerSecond(const TWork& Work, std::vector<std::uint8_t>& Buffer) {
    std::size_t Count = 16;
    while (bench::TimeOnce([&] { Work(Buffer.data(), Count); }) < 0.02) Count *= 2;
    const double Seconds = bench::BestOf(5, [&] { Work(Buffer.data(), Count); });
    return double(Count * BufferSize) / double(1 << 20) / Seconds;
}

// Mode 0 over one buffer with one virtual block call per block: C := E(P xor F), F := C xor F;
// P := D(C) xor F, F := C xor F; a final part n < B bytes: K := E(F), out := in xor K, F := K xor F.
void OneBlockPath(TCipher& C, std::uint8_t* Buffer, bool Decipher) {
    const std::size_t B = std::size_t(C.CipherBlockSize());
    std::vector<std::uint8_t> F(C.ChainValue(), C.ChainValue() + B), T(B);
    std::size_t At = 0;
    for (; At + B <= BufferSize; At += B) {
        std::uint8_t* X = Buffer + At;
        if (Decipher) {
            std::copy_n(X, B, T.begin());
            C.DecryptBlock(X);
            for (std::size_t I = 0; I < B; ++I) {
                X[I] ^= F[I];
                F[I] ^= T[I];
            }
        } else {
            for (std::size_t I = 0; I < B; ++I) X[I] ^= F[I];
            C.EncryptBlock(X);
            for (std::size_t I = 0; I < B; ++I) F[I] ^= X[I];
        }
    }
    if (At < BufferSize) {
        T = F;
        C.EncryptBlock(T.data());
        for (std::size_t I = 0; At + I < BufferSize; ++I) Buffer[At + I] ^= T[I];
    }
}

// OpenSSL's CBC over whole buffers, keyed once (padding off, so every byte is processed at once).
TWork OpenSslCbc(const EVP_CIPHER* Cipher, int KeyBytes, bool Decipher) {
    std::shared_ptr<EVP_CIPHER_CTX> Ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::vector<std::uint8_t> Key(std::size_t(KeyBytes), 0x5C), Iv(16, 0xFF);
    if (!EVP_CipherInit_ex(Ctx.get(), Cipher, nullptr, Key.data(), Iv.data(), Decipher ? 0 : 1) ||
        !EVP_CIPHER_CTX_set_padding(Ctx.get(), 0)) {
        std::fprintf(stderr, "OpenSSL: cipher setup failed\n");
        std::exit(1);
    }
    return [Ctx](std::uint8_t* Buffer, std::size_t Count) {
        int Out = 0;
        for (std::size_t I = 0; I < Count; ++I)
            if (!EVP_CipherUpdate(Ctx.get(), Buffer, &Out, Buffer, int(BufferSize))) std::exit(1);
    };
}

// libgcrypt's CBC over whole buffers, keyed once.
TWork GcryptCbc(int Algorithm, int KeyBytes, bool Decipher) {
    gcry_cipher_hd_t Raw = nullptr;
    std::vector<std::uint8_t> Key(std::size_t(KeyBytes), 0x5C), Iv(16, 0xFF);
    if (gcry_cipher_open(&Raw, Algorithm, GCRY_CIPHER_MODE_CBC, 0) ||
        gcry_cipher_setkey(Raw, Key.data(), Key.size()) || gcry_cipher_setiv(Raw, Iv.data(), Iv.size())) {
        std::fprintf(stderr, "libgcrypt: cipher setup failed\n");
        std::exit(1);
    }
    std::shared_ptr<gcry_cipher_handle> Handle(Raw, gcry_cipher_close);
    return [Handle, Decipher](std::uint8_t* Buffer, std::size_t Count) {
        for (std::size_t I = 0; I < Count; ++I)
            if ((Decipher ? gcry_cipher_decrypt : gcry_cipher_encrypt)(Handle.get(), Buffer, BufferSize, nullptr, 0))
                std::exit(1);
    };
}

struct TRow {
    std::string Name;
    double Engine, Reference;
};

void PrintTable(const char* Title, const std::vector<TRow>& Rows) {
    std::printf("\n%s\n%-28s %12s %12s %16s\n", Title, "cipher id, direction", "engine MB/s", "ref MB/s",
                "engine/ref time");
    for (const TRow& R : Rows)
        std::printf("%-28s %12.1f %12.1f %16.2f\n", R.Name.c_str(), R.Engine, R.Reference, R.Reference / R.Engine);
}

}  // namespace

int main(int argc, char** argv) {
    // --portable: the engine keeps to its portable code (no AES instructions, no vector gathers).
    const bool Portable = argc > 1 && std::strcmp(argv[1], "--portable") == 0;
    if (Portable) AllowCipherInstructions(false);
    std::printf("engine: %s\n", Portable ? "portable code"
                                          : "the processor's AES and vector instructions where it has them");
    if (!gcry_check_version(GCRYPT_VERSION)) return 1;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

    std::vector<std::uint8_t> Buffer(BufferSize);
    for (std::size_t I = 0; I < BufferSize; ++I) Buffer[I] = std::uint8_t(I * 31 + 7);
    // Warm-up, so the first figure is not taken while the processor raises its clock.
    MegabytesPerSecond(OpenSslCbc(EVP_aes_128_cbc(), 16, true), Buffer);

    std::vector<TRow> External, OwnPath;
    for (int Id = 0; Id < CipherAlgorithmCount; ++Id) {
        const std::shared_ptr<TCipher> C = CreatePageCipher(Id, "bench password");
        for (const bool Decipher : {true, false}) {
            const std::string Name = std::string(CipherAlgorithmNames[Id]) + (Decipher ? " decipher" : " encipher");
            const double Engine = MegabytesPerSecond(
                [C, Decipher](std::uint8_t* Buffer, std::size_t Count) {
                    for (std::size_t I = 0; I < Count; ++I) {
                        C->RestartChain();
                        if (Decipher)
                            C->DecryptBuffer(Buffer, Buffer, BufferSize);
                        else
                            C->EncryptBuffer(Buffer, Buffer, BufferSize);
                    }
                },
                Buffer);
            const double OneBlock = MegabytesPerSecond(
                [C, Decipher](std::uint8_t* Buffer, std::size_t Count) {
                    for (std::size_t I = 0; I < Count; ++I) OneBlockPath(*C, Buffer, Decipher);
                },
                Buffer);
            OwnPath.push_back({Name, Engine, OneBlock});
            TWork Reference;
            if (Id == 0 || Id == 1)
                Reference = OpenSslCbc(Id == 0 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), Id == 0 ? 16 : 32, Decipher);
            else if (Id == 5 || Id == 6)
                Reference = GcryptCbc(Id == 5 ? GCRY_CIPHER_TWOFISH128 : GCRY_CIPHER_TWOFISH, Id == 5 ? 16 : 32, Decipher);
            if (Reference) External.push_back({Name, Engine, MegabytesPerSecond(Reference, Buffer)});
        }
    }
    PrintTable("Reference: OpenSSL CBC (Rijndael ids), libgcrypt CBC Twofish (Twofish ids)", External);
    PrintTable("Reference: the same cipher's one-block path (one virtual block call per block)", OwnPath);
    std::printf("(checksum %u)\n", unsigned(Buffer[0]));
    return 0;
}
