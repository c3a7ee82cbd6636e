#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRPPM.h"
#include "host/HostErrors.h"
#include "tests/foundation/KVRTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reproducible English-like text: words of a fixed vocabulary drawn with a strong bias towards the common
// ones, in sentences with commas, question marks and paragraphs.
std::string MakeEnglishText(std::size_t Size) {
    static const char* const Words[] = {
        "the", "of", "and", "to", "a", "in", "is", "that", "it", "was", "for", "on", "are", "as", "with", "his",
        "they", "at", "be", "this", "from", "have", "or", "by", "one", "had", "not", "but", "what", "all", "were",
        "when", "we", "there", "can", "an", "your", "which", "their", "said", "if", "do", "will", "each", "about",
        "how", "up", "out", "them", "then", "she", "many", "some", "so", "these", "would", "other", "into", "has",
        "more", "her", "two", "like", "him", "see", "time", "could", "no", "make", "than", "first", "been", "its",
        "who", "now", "people", "my", "made", "over", "did", "down", "only", "way", "find", "use", "may", "water",
        "long", "little", "very", "after", "words", "called", "just", "where", "most", "know", "get", "through",
        "back", "much", "before", "go", "good", "new", "write", "our", "used", "me", "man", "too", "any", "day",
        "same", "right", "look", "think", "also", "around", "another", "came", "come", "work", "three", "word",
        "must", "because", "does", "part", "even", "place", "well", "such", "here", "take", "why", "things", "help",
        "put", "years", "different", "away", "again", "off", "went", "old", "number", "great", "tell", "men", "say",
        "small", "every", "found", "still", "between", "name", "should", "home", "big", "give", "air", "line", "set",
        "own", "under", "read", "last", "never", "us", "left", "end", "along", "while", "might", "next", "sound",
        "below", "saw", "something", "thought", "both", "few", "those", "always", "looked", "show", "large", "often",
        "together", "asked", "house", "world", "going", "want", "school", "important", "until", "form", "food",
        "keep", "children", "feet", "land", "side", "without", "boy", "once", "animals", "life", "enough", "took",
        "sometimes", "four", "head", "above", "kind", "began", "almost", "live", "page", "got", "earth", "need",
        "far", "hand", "high", "year", "mother", "light", "parts", "country", "father", "let", "night", "following",
        "picture", "being", "study", "second", "eyes", "soon", "times", "story", "boys", "since", "white", "days",
        "paper", "hard", "near", "sentence", "better", "best", "across", "during", "today", "others", "however",
        "sure", "means", "knew", "try", "told", "young", "miles", "sun", "ways", "thing", "whole", "hear", "example"};
    constexpr std::uint32_t N = sizeof(Words) / sizeof(Words[0]);
    std::uint64_t Seed = 0x9E3779B97F4A7C15ull;
    auto Next = [&Seed]() {
        Seed ^= Seed << 13;
        Seed ^= Seed >> 7;
        Seed ^= Seed << 17;
        return Seed;
    };
    auto Pick = [&]() {
        double U = double(Next() >> 11) / double(1ull << 53);
        return static_cast<std::uint32_t>(U * U * U * N) % N;
    };
    std::string Text;
    Text.reserve(Size + 256);
    std::uint64_t InParagraph = 0;
    while (Text.size() < Size) {
        std::uint64_t Len = 4 + Next() % 14;
        for (std::uint64_t I = 0; I < Len; I++) {
            std::string W = Words[Pick()];
            if (I == 0) W[0] = static_cast<char>(W[0] - 'a' + 'A');
            Text += W;
            if (I + 1 < Len) Text += Next() % 9 == 0 ? ", " : " ";
        }
        Text += Next() % 7 == 0 ? "? " : ". ";
        if (++InParagraph == 5 + Next() % 4) {
            Text += "\n\n";
            InParagraph = 0;
        }
    }
    Text.resize(Size);
    return Text;
}

Bytes ToBytes(const std::string& S) { return Bytes(S.begin(), S.end()); }

Bytes RandomBytes(std::size_t Size, std::uint32_t Seed) {
    std::mt19937 Rng(Seed);
    Bytes B(Size);
    for (auto& X : B) X = static_cast<std::uint8_t>(Rng() >> 24);
    return B;
}

// Records of little-endian integers, a counter, a flag byte and padding: typical binary data.
Bytes BinaryRecords(std::size_t Count) {
    Bytes B;
    std::mt19937 Rng(7);
    for (std::uint32_t I = 0; I < Count; I++) {
        std::uint32_t Value = 1000 + I * 3 + (Rng() % 5);
        for (int K = 0; K < 4; K++) B.push_back(static_cast<std::uint8_t>(Value >> (8 * K)));
        B.push_back(static_cast<std::uint8_t>(I & 0xFF));
        B.push_back(Rng() % 4 == 0 ? 0xFF : 0x00);
        B.push_back(0);
        B.push_back(0);
    }
    return B;
}

Bytes Repetitive(std::size_t Size) {
    Bytes B(Size);
    for (std::size_t I = 0; I < Size; I++) B[I] = "abcabcabd"[I % 9];
    return B;
}

Bytes AllByteValues() {
    Bytes B(256 * 3);
    for (std::size_t I = 0; I < B.size(); I++) B[I] = static_cast<std::uint8_t>(I * 37);
    return B;
}

// Compresses through the buffer interface and takes ownership of the result.
Bytes Compress(const Bytes& In, int Level) {
    void* Out = nullptr;
    std::int32_t OutSize = 0;
    PPMCompressBuf(In.data(), static_cast<std::int32_t>(In.size()), Out, Level, OutSize);
    Bytes R(static_cast<std::uint8_t*>(Out), static_cast<std::uint8_t*>(Out) + OutSize);
    std::free(Out);
    return R;
}

Bytes Decompress(const Bytes& In, std::int32_t Expected) {
    void* Out = nullptr;
    std::int32_t OutSize = Expected;
    PPMDecompressBuf(In.data(), static_cast<std::int32_t>(In.size()), Out, OutSize);
    Bytes R(static_cast<std::uint8_t*>(Out), static_cast<std::uint8_t*>(Out) + OutSize);
    std::free(Out);
    return R;
}

std::string DecompressError(const Bytes& In, std::int32_t Expected) {
    try {
        Decompress(In, Expected);
    } catch (const host::Exception& E) {
        return E.what();
    }
    return "";
}

std::uint32_t HeaderOf(const Bytes& Stream) {
    return Stream[0] | Stream[1] << 8 | Stream[2] << 16 | std::uint32_t(Stream[3]) << 24;
}

// ---- Reference streams of the published variant G coder (tests/data/ppm, see its README) ----

// The reference input xorshift_1m.bin: xorshift32 from seed 2463534242, the low byte of every step.
Bytes XorshiftBytes(std::size_t Size) {
    Bytes B(Size);
    std::uint32_t X = 2463534242u;
    for (auto& Byte : B) {
        X ^= X << 13;
        X ^= X >> 17;
        X ^= X << 5;
        Byte = static_cast<std::uint8_t>(X);
    }
    return B;
}

Bytes Gunzip(const Bytes& Gz) {
    z_stream Z{};
    Bytes Out;
    if (inflateInit2(&Z, 16 + MAX_WBITS) != Z_OK) return Out;
    Z.next_in = const_cast<Bytef*>(Gz.data());
    Z.avail_in = static_cast<uInt>(Gz.size());
    std::uint8_t Buf[65536];
    int Rc;
    do {
        Z.next_out = Buf;
        Z.avail_out = sizeof Buf;
        Rc = inflate(&Z, Z_NO_FLUSH);
        Out.insert(Out.end(), Buf, Buf + (sizeof Buf - Z.avail_out));
    } while (Rc == Z_OK);
    inflateEnd(&Z);
    EXPECT_EQ(Rc, Z_STREAM_END);
    return Out;
}

Bytes ReferenceInput(const std::string& Name) {
    if (Name == "xorshift_1m.bin") return XorshiftBytes(1 << 20);
    if (Name == "text_1m.txt") return Gunzip(ReadTestData("ppm/text_1m.txt.gz"));
    return ReadTestData("ppm/" + Name);
}

// The first offset where A and B differ, or where the shorter one ends; -1 when they are equal.
std::int64_t FirstDifference(const Bytes& A, const Bytes& B) {
    auto [PA, PB] = std::mismatch(A.begin(), A.end(), B.begin(), B.end());
    if (PA == A.end() && PB == B.end()) return -1;
    return PA - A.begin();
}

struct TReferenceCase {
    const char* Input;
    int Level;
    bool Restarts;  // the model runs out of its pool on the way
};

const TReferenceCase ReferenceCases[] = {
    {"one_byte.bin", 1, false},    {"one_byte.bin", 5, false},    {"one_byte.bin", 9, false},
    {"zeros_64k.bin", 1, false},   {"zeros_64k.bin", 5, false},   {"zeros_64k.bin", 9, false},
    {"random_4k.bin", 1, false},   {"random_4k.bin", 5, false},   {"random_4k.bin", 9, false},
    {"records_20k.bin", 1, false}, {"records_20k.bin", 5, false}, {"records_20k.bin", 9, false},
    {"text_20k.txt", 1, false},    {"text_20k.txt", 5, false},    {"text_20k.txt", 9, false},
    {"text_1m.txt", 1, false},     {"text_1m.txt", 5, false},     {"text_1m.txt", 9, false},
    {"xorshift_1m.bin", 1, true},
};

class KVRPPMReference : public testing::TestWithParam<TReferenceCase> {};

// The codec writes the published coder's stream byte for byte through the buffer interface (header word
// included) and decodes it back, restarting its model exactly where the published coder does.
TEST_P(KVRPPMReference, WritesAndReadsThePublishedStream) {
    const TReferenceCase& C = GetParam();
    const Bytes In = ReferenceInput(C.Input);
    const Bytes Ref = ReadTestData(std::string("ppm/") + C.Input + ".L" + std::to_string(C.Level) + ".ppmg");
    ASSERT_FALSE(In.empty());
    ASSERT_GT(Ref.size(), 8u);

    std::uint64_t Before = PPMRestartCount();
    const Bytes Stream = Compress(In, C.Level);
    const std::uint64_t CompressRestarts = PPMRestartCount() - Before;
    EXPECT_EQ(FirstDifference(Stream, Ref), -1) << Stream.size() << " bytes written, reference " << Ref.size();

    Before = PPMRestartCount();
    const Bytes Plain = Decompress(Ref, static_cast<std::int32_t>(In.size()));
    EXPECT_EQ(FirstDifference(Plain, In), -1) << Plain.size() << " bytes decoded of " << In.size();
    EXPECT_EQ(PPMRestartCount() - Before, CompressRestarts);
    if (C.Restarts)
        EXPECT_GT(CompressRestarts, 0u);
    else
        EXPECT_EQ(CompressRestarts, 0u);
}

INSTANTIATE_TEST_SUITE_P(PublishedCoder, KVRPPMReference, testing::ValuesIn(ReferenceCases),
                         [](const testing::TestParamInfo<TReferenceCase>& Info) {
                             std::string Name = Info.param.Input;
                             Name = Name.substr(0, Name.find('.')) + "_L" + std::to_string(Info.param.Level);
                             return Name;
                         });

TEST(KVRPPM, HeaderWordCarriesOrderMemoryAndVariant) {
    struct Case {
        int Level;
        std::uint32_t Header;
    } const Cases[] = {
        {-5, 0x6011}, {0, 0x6011}, {1, 0x6011}, {2, 0x6022}, {3, 0x6063}, {4, 0x60F4}, {5, 0x6156},
        {6, 0x6187},  {7, 0x6279}, {8, 0x663C}, {9, 0x663F}, {12, 0x663F},
    };
    const Bytes In = ToBytes("header");
    for (const auto& C : Cases) {
        EXPECT_EQ(PPMHeaderForLevel(C.Level), C.Header) << C.Level;
        Bytes Stream = Compress(In, C.Level);
        ASSERT_GE(Stream.size(), 8u);
        EXPECT_EQ(HeaderOf(Stream), C.Header) << C.Level;
        EXPECT_EQ(Decompress(Stream, 6), In) << C.Level;
    }
}

TEST(KVRPPM, RoundTripsEveryLevelOverEveryKindOfInput) {
    const std::vector<std::pair<const char*, Bytes>> Inputs = {
        {"one byte", Bytes{0x41}},
        {"one zero byte", Bytes{0x00}},
        {"all byte values", AllByteValues()},
        {"text", ToBytes(MakeEnglishText(20000))},
        {"binary", BinaryRecords(3000)},
        {"random", RandomBytes(12000, 1)},
        {"repetitive", Repetitive(60000)},
        {"zeros", Bytes(30000, 0)},
    };
    for (int Level = 1; Level <= 9; Level++)
        for (const auto& [Name, In] : Inputs) {
            Bytes Stream = Compress(In, Level);
            EXPECT_EQ(Decompress(Stream, static_cast<std::int32_t>(In.size())), In) << Name << " level " << Level;
        }
}

TEST(KVRPPM, ModelsCompressAndRepetitionCostsAlmostNothing) {
    Bytes Zeros(100000, 0);
    EXPECT_LT(Compress(Zeros, 1).size(), 200u);
    Bytes Rep = Repetitive(100000);
    EXPECT_LT(Compress(Rep, 5).size(), 300u);
    // Random data expands by far less than the 5 % the output buffer allows.
    Bytes Random = RandomBytes(100000, 2);
    EXPECT_LT(Compress(Random, 9).size(), 104000u);
}

TEST(KVRPPM, PoolExhaustionRestartsTheModelAndStillRoundTrips) {
    // Random bytes at order 2 fill the 2 MB pool of level 1 many times over.
    Bytes In = RandomBytes(400000, 3);
    std::uint64_t Before = PPMRestartCount();
    Bytes Stream = Compress(In, 1);
    std::uint64_t CompressRestarts = PPMRestartCount() - Before;
    EXPECT_GE(CompressRestarts, 3u);
    Before = PPMRestartCount();
    EXPECT_EQ(Decompress(Stream, static_cast<std::int32_t>(In.size())), In);
    EXPECT_EQ(PPMRestartCount() - Before, CompressRestarts);
    // A model that fits its pool does not count as a restart.
    Before = PPMRestartCount();
    Compress(ToBytes("short"), 1);
    EXPECT_EQ(PPMRestartCount(), Before);
}

TEST(KVRPPM, EnglishTextAtLevel5BeatsZlib9ByAtLeast15Percent) {
    const std::string Text = MakeEnglishText(1 << 20);
    const Bytes In = ToBytes(Text);
    uLongf ZSize = compressBound(static_cast<uLong>(In.size()));
    Bytes Z(ZSize);
    ASSERT_EQ(compress2(Z.data(), &ZSize, In.data(), static_cast<uLong>(In.size()), 9), Z_OK);
    Bytes Stream = Compress(In, 5);
    RecordProperty("zlib9", static_cast<int>(ZSize));
    RecordProperty("ppm5", static_cast<int>(Stream.size()));
    EXPECT_LE(Stream.size() * 100, ZSize * 85) << Stream.size() << " vs zlib " << ZSize;
    EXPECT_EQ(Decompress(Stream, static_cast<std::int32_t>(In.size())), In);
}

TEST(KVRPPM, SameInputGivesSameStream) {
    const Bytes In = ToBytes(MakeEnglishText(30000));
    for (int Level : {1, 5, 9}) {
        Bytes A = Compress(In, Level);
        Compress(RandomBytes(5000, 9), Level);  // a call in between leaves nothing behind
        EXPECT_EQ(Compress(In, Level), A) << Level;
    }
}

TEST(KVRPPM, MessagesOfTheBufferInterface) {
    const Bytes Stream = Compress(ToBytes("some text"), 3);
    EXPECT_EQ(DecompressError(Stream, 0), "PPM DecpmpressBuf: OutSize must be set");
    EXPECT_EQ(DecompressError(Stream, -1), "PPM DecpmpressBuf: OutSize must be set");
    EXPECT_EQ(DecompressError(Bytes{0x11, 0x60}, 9), "PPM Decompression error");  // shorter than the header
}

TEST(KVRPPM, HeaderFieldsOutsideTheModelsRangeAreRejected) {
    const Bytes In = ToBytes(MakeEnglishText(2000));
    const Bytes Stream = Compress(In, 4);
    struct Case {
        const char* Name;
        std::uint32_t Header;
    } const Cases[] = {
        {"variant F", 0x50F4},
        {"variant H", 0x70F4},
        {"variant bits above", 0x106F4},
        {"order 1", 0x60F0},
    };
    for (const auto& C : Cases) {
        Bytes Bad = Stream;
        for (int I = 0; I < 4; I++) Bad[I] = static_cast<std::uint8_t>(C.Header >> (8 * I));
        EXPECT_EQ(DecompressError(Bad, static_cast<std::int32_t>(In.size())), "PPM Decompression error") << C.Name;
    }
}

TEST(KVRPPM, DecoderStopsAtTheExpectedSize) {
    const Bytes In = ToBytes(MakeEnglishText(5000));
    const Bytes Stream = Compress(In, 5);
    // One byte short: the stream holds more than the buffer, which is never written past.
    EXPECT_EQ(DecompressError(Stream, static_cast<std::int32_t>(In.size()) - 1), "PPM Decompression error");
    EXPECT_EQ(DecompressError(Stream, 1), "PPM Decompression error");
    // A larger buffer receives the whole content and reports its real size.
    EXPECT_EQ(Decompress(Stream, static_cast<std::int32_t>(In.size()) + 100), In);
    // The low-level decoder keeps to an exact-size buffer too.
    Bytes Out(In.size() - 1);
    EXPECT_EQ(PPMDecompress(Stream.data(), static_cast<std::int32_t>(Stream.size()), Out.data(),
                            static_cast<std::int32_t>(Out.size())),
              0);
}

TEST(KVRPPM, CompressorNeverWritesPastItsOutput) {
    const Bytes In = RandomBytes(4000, 5);
    const Bytes Full = Compress(In, 5);
    // Exact-size vectors: ASan reports any write past their end.
    for (std::size_t Capacity : {std::size_t(0), std::size_t(3), std::size_t(4), std::size_t(100), Full.size() - 1}) {
        Bytes Out(Capacity);
        EXPECT_EQ(PPMCompress(In.data(), static_cast<std::int32_t>(In.size()), Out.data(),
                              static_cast<std::int32_t>(Capacity), 22, 7),
                  0)
            << Capacity;
    }
    Bytes Out(Full.size());
    EXPECT_EQ(PPMCompress(In.data(), static_cast<std::int32_t>(In.size()), Out.data(),
                          static_cast<std::int32_t>(Out.size()), 22, 7),
              static_cast<std::int32_t>(Full.size()));
    EXPECT_EQ(Out, Full);
}

TEST(KVRPPM, DamagedStreamsFailOrDecodeWithinTheBuffer) {
    const Bytes In = ToBytes(MakeEnglishText(3000));
    const Bytes Stream = Compress(In, 6);
    std::mt19937 Rng(11);
    int Failures = 0;
    for (int Trial = 0; Trial < 60; Trial++) {
        Bytes Bad = Stream;
        if (Trial < 20) {
            Bad.resize(4 + Rng() % (Stream.size() - 4));  // truncated
        } else {
            std::size_t At = 4 + Rng() % (Stream.size() - 4);
            Bad[At] = static_cast<std::uint8_t>(Bad[At] ^ (1u << (Rng() % 8)));  // one bit flipped
        }
        Bytes Out(In.size());
        std::int32_t N = PPMDecompress(Bad.data(), static_cast<std::int32_t>(Bad.size()), Out.data(),
                                       static_cast<std::int32_t>(Out.size()));
        EXPECT_GE(N, 0);
        EXPECT_LE(N, static_cast<std::int32_t>(Out.size()));
        if (N != static_cast<std::int32_t>(In.size()) || Out != In) Failures++;
    }
    EXPECT_GT(Failures, 40);  // damage is noticed, never silently ignored en masse
}

TEST(KVRPPM, CodecDispatchRunsPPMAsAlgorithm3) {
    const Bytes In = ToBytes(MakeEnglishText(8000));
    void* Packed = nullptr;
    std::int32_t PackedSize = 0;
    ASSERT_TRUE(CompressBuffer(cmpPPM, 6, In.data(), static_cast<std::int32_t>(In.size()), Packed, PackedSize));
    TKVRCodecBuffer PackedOwner(static_cast<std::uint8_t*>(Packed));
    EXPECT_EQ(HeaderOf(Bytes(PackedOwner.get(), PackedOwner.get() + 4)), 0x6187u);

    void* Plain = nullptr;
    std::int32_t PlainSize = static_cast<std::int32_t>(In.size());
    ASSERT_TRUE(DecompressBuffer(cmpPPM, Packed, PackedSize, Plain, PlainSize));
    TKVRCodecBuffer PlainOwner(static_cast<std::uint8_t*>(Plain));
    EXPECT_EQ(Bytes(PlainOwner.get(), PlainOwner.get() + PlainSize), In);

    // Failures come back as False with the codec's message kept.
    struct Case {
        const char* Name;
        std::int32_t Expected;
        std::size_t Damage;  // byte whose bits are inverted; 0 for none
        const char* Message;
    } const Cases[] = {
        {"unknown size", 0, 0, "PPM DecpmpressBuf: OutSize must be set"},
        {"too small", 100, 0, "PPM Decompression error"},
        {"wrong variant", PlainSize, 1, "PPM Decompression error"},
    };
    for (const auto& C : Cases) {
        Bytes Stream(PackedOwner.get(), PackedOwner.get() + PackedSize);
        if (C.Damage) Stream[C.Damage] = static_cast<std::uint8_t>(~Stream[C.Damage]);
        void* Out = reinterpret_cast<void*>(1);
        std::int32_t OutSize = C.Expected;
        EXPECT_FALSE(DecompressBuffer(cmpPPM, Stream.data(), PackedSize, Out, OutSize)) << C.Name;
        EXPECT_EQ(Out, nullptr) << C.Name;
        EXPECT_EQ(OutSize, 0) << C.Name;
        EXPECT_EQ(GetLastCompressionError(), C.Message) << C.Name;
    }
}

}  // namespace
