// Text of other code pages into Windows-1252, against Python's codecs.
#include <gtest/gtest.h>

#include <string>

#include "platform/CodePage.h"

using platform::TCodePageToAnsi;

namespace {

std::string BytesOfHex(std::string_view Hex) {
    std::string Out;
    for (std::size_t I = 0; I + 1 < Hex.size(); I += 2)
        Out += static_cast<char>(std::stoi(std::string(Hex.substr(I, 2)), nullptr, 16));
    return Out;
}

std::string AllBytes(int From, int To) {
    std::string S;
    for (int B = From; B <= To; ++B) S += static_cast<char>(B);
    return S;
}

// The Windows-1252 bytes of the characters 0x80..0xFF, made by Python 3.11:
//   bytes([b]).decode(page).encode('cp1252', errors='replace') for b in range(0x80, 0x100)
// ('?' = 3F for a character Windows-1252 lacks: box drawing, Greek letters, and so on). The bytes below 0x80
// give themselves in both pages.
const char* const Cp437High =
    "C7FCE9E2E4E0E5E7EAEBE8EFEEECC4C5C9E6C6F4F6F2FBF9FFD6DCA2A3A53F83"
    "E1EDF3FAF1D1AABABF3FACBDBCA1ABBB3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F"
    "3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F3F"
    "3FDF3F3F3F3FB53F3F3F3F3F3F3F3F3F3FB13F3F3F3FF73FB03FB73F3FB23FA0";
const char* const Cp850High =
    "C7FCE9E2E4E0E5E7EAEBE8EFEEECC4C5C9E6C6F4F6F2FBF9FFD6DCF8A3D8D783"
    "E1EDF3FAF1D1AABABFAEACBDBCA1ABBB3F3F3F3F3FC1C2C0A93F3F3F3FA2A53F"
    "3F3F3F3F3F3FE3C33F3F3F3F3F3F3FA4F0D0CACBC83FCDCECF3F3F3F3FA6CC3F"
    "D3DFD4D2F5D5B5FEDEDADBD9FDDDAFB4ADB13FBEB6A7F7B8B0A8B7B9B3B23FA0";

TEST(CodePageToAnsi, SingleBytePagesAgreeWithPythonsCodecs) {
    struct TCase {
        int Page;
        std::string High;
    };
    for (const TCase& C : {TCase{437, BytesOfHex(Cp437High)}, TCase{850, BytesOfHex(Cp850High)},
                           TCase{1252, AllBytes(0x80, 0xFF)}}) {
        SCOPED_TRACE(C.Page);
        TCodePageToAnsi T;
        ASSERT_TRUE(T.Open(C.Page));
        EXPECT_TRUE(T.IsOpen());
        EXPECT_EQ(T.Page(), C.Page);
        EXPECT_EQ(T.Convert(AllBytes(0x00, 0x7F)), AllBytes(0x00, 0x7F));
        const std::string Got = T.Convert(AllBytes(0x80, 0xFF));
        ASSERT_EQ(Got.size(), 128u);
        for (int I = 0; I < 128; ++I)
            EXPECT_EQ(static_cast<unsigned char>(Got[I]), static_cast<unsigned char>(C.High[I]))
                << std::hex << 0x80 + I;
    }
}

TEST(CodePageToAnsi, AccentedLettersOfTheDosPagesAreThoseOfWindows1252) {
    // bytes([0x82]).decode('cp437') == 'é' == b'\xe9'.decode('cp1252'), and so on.
    struct TCase {
        const char* Dos;      // the same in 437 and 850
        const char* Ansi;
    };
    for (const TCase& C : {TCase{"Caf\x82", "Caf\xE9"},
                           TCase{"\x81\x84\x94\x8E\x99\x9A\xE1", "\xFC\xE4\xF6\xC4\xD6\xDC\xDF"},
                           TCase{"\x85\x8A\x87\x80\xA4\xA5", "\xE0\xE8\xE7\xC7\xF1\xD1"}}) {
        for (int Page : {437, 850}) {
            TCodePageToAnsi T;
            ASSERT_TRUE(T.Open(Page));
            EXPECT_EQ(T.Convert(C.Dos), C.Ansi) << Page;
        }
        TCodePageToAnsi Ansi;
        ASSERT_TRUE(Ansi.Open(1252));
        EXPECT_EQ(Ansi.Convert(C.Ansi), C.Ansi);
    }
    // Characters Windows-1252 lacks: 437's box drawing and Greek letters, 850's box drawing.
    TCodePageToAnsi T437, T850;
    ASSERT_TRUE(T437.Open(437));
    ASSERT_TRUE(T850.Open(850));
    EXPECT_EQ(T437.Convert("a\xB0\xC9\xE0z"), "a???z");   // ░ ╔ α
    EXPECT_EQ(T850.Convert("a\xB0\xC9z"), "a??z");
    EXPECT_EQ(T850.Convert("\x9B\x9D"), "\xF8\xD8");      // ø Ø: 850 has them where 437 has ¢ ¥
    EXPECT_EQ(T437.Convert("\x9B\x9D"), "\xA2\xA5");
    // Convert appends.
    std::string Out = "x";
    T437.Convert("\x82", Out);
    EXPECT_EQ(Out, "x\xE9");
}

TEST(CodePageToAnsi, MultiBytePage936) {
    // Python: 'é'.encode('gbk') == b'\xa8\xa6', 'à' == b'\xa8\xa4', 'ü' == b'\xa8\xb9', '中' == b'\xd6\xd0'.
    TCodePageToAnsi T;
    ASSERT_TRUE(T.Open(936));
    EXPECT_EQ(T.Page(), 936);
    EXPECT_EQ(T.Convert("Mari"), "Mari");
    EXPECT_EQ(T.Convert("\xA8\xA6"), "\xE9");
    EXPECT_EQ(T.Convert("A\xA8\xA6" "B\xA8\xA4" "C\xA8\xB9"), "A\xE9" "B\xE0" "C\xFC");
    EXPECT_EQ(T.Convert("x\xD6\xD0y"), "x?y");    // a character Windows-1252 lacks: one '?', not two
    EXPECT_EQ(T.Convert("ab\xA8"), "ab?");        // the text ends inside a character
    EXPECT_EQ(T.Convert(""), "");
    // Longer than one pass of the converter's buffer.
    std::string Long, Want;
    for (int I = 0; I < 700; ++I) {
        Long += "\xA8\xA6z";
        Want += "\xE9z";
    }
    EXPECT_EQ(T.Convert(Long), Want);
    // The converter starts afresh on each text.
    EXPECT_EQ(T.Convert("\xA8"), "?");
    EXPECT_EQ(T.Convert("\xA6" "a"), T.Convert("\xA6" "a"));
    EXPECT_EQ(T.Convert("\xA8\xA6"), "\xE9");
}

TEST(CodePageToAnsi, UnknownPagesFailToOpen) {
    TCodePageToAnsi T;
    for (int Page : {0, -1, -437, 1, 99999, 123456789}) {
        EXPECT_FALSE(T.Open(Page)) << Page;
        EXPECT_FALSE(T.IsOpen()) << Page;
    }
    // A failed open leaves the converter closed; a later one works.
    ASSERT_TRUE(T.Open(936));
    EXPECT_FALSE(T.Open(0));
    EXPECT_FALSE(T.IsOpen());
    ASSERT_TRUE(T.Open(850));
    EXPECT_EQ(T.Convert("\x82"), "\xE9");
    // Reopening on another page changes the map.
    ASSERT_TRUE(T.Open(1252));
    EXPECT_EQ(T.Convert("\x82"), "\x82");
}

}  // namespace
