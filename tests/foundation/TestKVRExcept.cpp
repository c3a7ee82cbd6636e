#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"

namespace {

TEST(KVRExcept, Messages) {
    struct Case {
        const char* Name;
        EKVRException E;
        std::int32_t Code;
        const char* Text;
    };
    const Case Cases[] = {
        {"create pads with zeros", EKVRException(30445, "Cannot open database - incorrect password"), 30445,
         "Cannot open database - incorrect password - Native error: 30445"},
        {"create, short code", EKVRException(42, "Odd"), 42, "Odd - Native error: 00042"},
        {"fmt pads with blanks", EKVRException::Fmt(42, "Odd %d", {7}), 42, "Odd 7 - Native error:    42"},
        {"fmt with text", EKVRException::Fmt(30129, "AM/PM word expected, but '%s' found", {"XY"}), 30129,
         "AM/PM word expected, but 'XY' found - Native error: 30129"},
        {"fmt missing argument", EKVRException::Fmt(30129, "AM/PM word expected, but '%s' found", {}), 30129,
         "AM/PM word expected, but '%s' found Arguments are invalid! - Native error: 30129"},
        {"fmt wrong kind", EKVRException::Fmt(30129, "Count %d", {"many"}), 30129,
         "Count %d Arguments are invalid! - Native error: 30129"},
        {"fmt float for integer", EKVRException::Fmt(30001, "%d", {1.5}), 30001,
         "%d Arguments are invalid! - Native error: 30001"},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(C.E.NativeError(), C.Code) << C.Name;
        EXPECT_STREQ(C.E.what(), C.Text) << C.Name;
    }
}

TEST(KVRExcept, IsAHostException) {
    try {
        throw EKVRException(30286, "Cannot allocate 0 bytes");
    } catch (const host::Exception& E) {
        EXPECT_EQ(E.Message(), "Cannot allocate 0 bytes - Native error: 30286");
    }
}

// The catalogue is the one list of codes: every code has five digits, the first 1, 2 or 3, but for the few the
// system gives four; two names share a code only where one fault is reported by two sites on purpose.
// The constants of one code header: name by code.
void ReadCodes(const std::string& Header, std::map<std::int32_t, std::vector<std::string>>& Names) {
    std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/../../" + Header);
    ASSERT_TRUE(In) << "cannot read " << Header;
    const std::string Lead = "constexpr std::int32_t ";
    for (std::string L; std::getline(In, L);) {
        if (L.rfind(Lead, 0) != 0) continue;
        const std::size_t Eq = L.find(" = ", Lead.size());
        ASSERT_NE(Eq, std::string::npos) << L;
        Names[std::stoi(L.substr(Eq + 3))].push_back(L.substr(Lead.size(), Eq - Lead.size()));
    }
}

// The engine's catalogue and the host's code header (the code below the engine) together: every code is
// well formed and names one raise site, but for the codes the system itself gives to several.
TEST(KVRExcept, CatalogueCodesAreWellFormedAndDistinct) {
    const std::map<std::int32_t, int> Shared = {
        {20034, 2},  // a B-tree leaf whose next link is wrong, and a query whose SQL has no lines
        {10414, 2},  // a scan condition deleted without its object and a cursor record whose index entry holds another
        {10115, 2},  // a write on a read-only BLOB stream and a second writing stream on one field
        {10118, 2},  // a MEMORY record buffer's BLOB handle naming no value and CloseBlob's field number
        {10462, 2},  // OpenFile's in-use error and WriteHeader's file error
        {20092, 2},  // creating a file a database object has open, and one a session finds open
        {30040, 2},  // a MEMORY table's and a disk table's constraint of a kind not built
        {30058, 2},  // an unsupported constraint type and the operations not built yet
        {30316, 2},  // a unique constraint's ReservedName write and an unknown constraint type on load
        {30317, 2},  // a unique constraint's TargetID read and its TableName length write
        {30318, 2},  // a unique constraint's TargetID write and its TableName write
        {30319, 2},  // a unique constraint's column count write and a duplicate primary key
        {30320, 2},  // a unique constraint's column ID write and a duplicate unique key
        {30321, 2},  // a unique constraint's TargetName length read and a column name length write
        {30322, 2},  // a unique constraint's TargetName read and a column name write
        {30267, 2},  // "'INDEX' keyword expected": CREATE TABLE's UNIQUE INDEX element and CREATE UNIQUE INDEX
        {30268, 2},  // the same, for another reserved word after UNIQUE: in CREATE TABLE and in CREATE INDEX
        {30269, 2},  // "index name expected": CREATE TABLE's index elements and CREATE INDEX
        {30274, 2},  // "Field name expected" for an index column: CREATE TABLE's index elements and CREATE INDEX
        {30297, 2},  // a column DEFAULT: nothing after DEFAULT, and a value that cannot be parsed or evaluated
    };
    // Codes the system gives four digits; their messages show them zero-padded ("02156").
    const std::set<std::int32_t> FourDigits = {2156, 2011};
    std::map<std::int32_t, std::vector<std::string>> Names, HostNames;
    ASSERT_NO_FATAL_FAILURE(ReadCodes("engine/foundation/KVRNativeErrors.h", Names));
    ASSERT_GT(Names.size(), 100u);
    ASSERT_NO_FATAL_FAILURE(ReadCodes("host/HostNativeErrors.h", HostNames));
    ASSERT_FALSE(HostNames.empty());
    std::set<std::string> EngineNames;
    for (const auto& [Code, Of] : Names) EngineNames.insert(Of.begin(), Of.end());
    for (const auto& [Code, Of] : HostNames) {
        // The code below the engine has the ranges the engine leaves to it.
        EXPECT_TRUE(Code >= 36500 && Code <= 36899) << Of[0] << " = " << Code;
        for (const std::string& Name : Of) EXPECT_EQ(EngineNames.count(Name), 0u) << Name << " is in both headers";
        auto& Into = Names[Code];
        Into.insert(Into.end(), Of.begin(), Of.end());
    }
    for (const auto& [Code, Of] : Names) {
        EXPECT_TRUE((Code >= 10000 && Code <= 39999) || FourDigits.count(Code)) << Of[0] << " = " << Code;
        const auto It = Shared.find(Code);
        EXPECT_EQ(static_cast<int>(Of.size()), It == Shared.end() ? 1 : It->second)
            << Code << " is named " << Of.size() << " times, first as " << Of[0];
    }
}

}  // namespace
