/*
 * Reads the validity checks a source table keeps for its fields (required, default, minimum,
 * maximum) and turns their raw value buffers into text. There are two text forms: a display form
 * with unpadded month/day/year dates, AM/PM times and the words TODAY and NOW, and a
 * locale-independent form that goes into a KVR table's restructure field definitions.
 * ImportFieldChecks loads those definitions by opening and closing the KVR table. It then reads
 * each field's check through ReadFieldVChk and sets the default, min and max. If any field has a
 * check, the table is rebuilt once. Any failure is swallowed after a skip line is appended to the
 * error log.
 */
#include "apps/migrator/FieldChecks.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/components/KVREngineErrors.h"
#include "engine/sql/KVRExpressions.h"
#include "host/HostFormat.h"
#include "host/HostNumbers.h"
#include "host/bde/ParadoxChecks.h"
#include "platform/CodePage.h"

namespace {

// A check's value buffers with the field's logical type, for the engine's forms.
struct TVChkBuffers {
    // Stays fldUNKNOWN until a matching check is found; ImportFieldChecks reads these buffers only
    // after ReadFieldVChk has returned True, which sets both members.
    std::uint16_t FieldType = host::fldUNKNOWN;
    host::TBdeVChkDesc Desc;
};

// memcpy reads a T out of a byte buffer that need not be aligned for T.
template <typename T>
T ReadAs(const std::uint8_t* Buffer) {
    T V;
    std::memcpy(&V, Buffer, sizeof V);
    return V;
}

void DecodeDate(std::int32_t Date, std::uint16_t& Month, std::uint16_t& Day, std::int16_t& Year) {
    // The engine's result goes through CheckEngineResult, as with every engine call in this file.
    CheckEngineResult(host::BdeDateDecode(Date, Month, Day, Year), "");
}

void DecodeTime(std::int32_t Time, std::uint16_t& Hour, std::uint16_t& Minute, std::uint16_t& MilliSeconds) {
    CheckEngineResult(host::BdeTimeDecode(Time, Hour, Minute, MilliSeconds), "");
}

// GetFieldVChk with, for the import, the check's value buffers and the field's logical type.
bool ReadFieldVChk(host::TParadoxTable& Table, host::TField& Field, TVChk& VChk, TVChkBuffers* Buffers) {
    bool Result = false;
    host::TBdeCursorProps Props;
    CheckEngineResult(host::BdeGetCursorProps(Table, Props), "");
    // A table with no checks at all gives False before any check list is opened.
    if (Props.ValChecks <= 0) return false;
    std::unique_ptr<host::TBdeVChkList> List;
    CheckEngineResult(host::BdeOpenVChkList(Table.DatabaseName(), Table.TableName(), Props.TableType, List), "");
    // Sized by the cursor's field count; it is filled only when a check for this field turns up.
    std::vector<host::TBdeFieldDesc> Descs(static_cast<std::size_t>(Props.Fields));
    try {
        // IndexOf counts from 0 while a check's FieldNo counts from 1, so field 0 matches FieldNo
        // 1.
        const std::int32_t Position = Table.Fields().IndexOf(Field);
        host::TBdeVChkDesc Desc;
        // The loop runs until the engine returns nonzero, so every check is visited; if several
        // checks name the field, the last one's values and buffers win.
        while (host::BdeGetNextVChk(List.get(), Desc) == 0) {
            if (Desc.FieldNo != Position + 1) continue;
            Result = true;
            VChk.Required = Desc.Required != 0;
            VChk.HasDefault = Desc.HasDefault != 0;
            VChk.HasMin = Desc.HasMin != 0;
            VChk.HasMax = Desc.HasMax != 0;
            CheckEngineResult(host::BdeGetFieldDescs(Table, Descs.data(), Props.Fields), "");
            // The field's logical type decides how each value buffer is read.
            const std::uint16_t Type = Descs[static_cast<std::size_t>(Position)].FieldType;
            if (VChk.HasDefault) VChkValueToStr(Desc.DefaultValue, Type, VChk.DefaultValue);
            if (VChk.HasMin) VChkValueToStr(Desc.MinValue, Type, VChk.MinValue);
            if (VChk.HasMax) VChkValueToStr(Desc.MaxValue, Type, VChk.MaxValue);
            if (Buffers) {
                Buffers->FieldType = Type;
                Buffers->Desc = Desc;
            }
        }
    } catch (...) {
        // The list is closed without checking that close's result, so the first error is the one
        // that goes on.
        host::BdeCloseVChkList(List);
        throw;
    }
    // On the normal path, a failure to close the list raises.
    CheckEngineResult(host::BdeCloseVChkList(List), "");
    return Result;
}

// ---- the engine's forms --------------------------------------------------------------------------------------

enum class TMoment : std::uint8_t { None, Today, Now };

// Keeps only the last two digits, zero-padded: 5 gives "05" and 123 gives "23".
std::string TwoDigits(unsigned V) {
    char Text[8];
    std::snprintf(Text, sizeof Text, "%02u", V % 100);
    return Text;
}

std::string IsoDate(std::int32_t Date) {
    std::uint16_t Month, Day;
    std::int16_t Year;
    DecodeDate(Date, Month, Day, Year);
    char Text[32];
    // The year is padded to four digits: year 987, month 3, day 7 gives "0987-03-07".
    std::snprintf(Text, sizeof Text, "%04d-%02u-%02u", static_cast<int>(Year), unsigned{Month}, unsigned{Day});
    return Text;
}

std::string IsoTime(std::int32_t Time) {
    std::uint16_t Hour, Minute, MilliSeconds;
    DecodeTime(Time, Hour, Minute, MilliSeconds);
    // Seconds are whole, with the remaining milliseconds dropped: hour 9, minute 5, 7500
    // milliseconds gives "09:05:07".
    return TwoDigits(Hour) + ":" + TwoDigits(Minute) + ":" + TwoDigits(MilliSeconds / 1000u);
}

// The value of Buffer as text the engine reads the same way under any locale; Moment tells today and now
// apart from fixed values. False for the types without a text form (Text stays empty).
bool EngineText(const std::uint8_t* Buffer, std::uint16_t FieldType, std::string& Text, TMoment& Moment) {
    Moment = TMoment::None;
    Text.clear();
    switch (FieldType) {
        case host::fldDATE: {
            const auto Date = ReadAs<std::int32_t>(Buffer);
            // A negative date stands for today, as in VChkValueToStr, so Text stays empty and
            // Moment carries it.
            if (Date < 0) Moment = TMoment::Today;
            else Text = IsoDate(Date);
            return true;
        }
        case host::fldTIME: {
            const auto Time = ReadAs<std::int32_t>(Buffer);
            // A negative time stands for now; Text stays empty.
            if (Time < 0) Moment = TMoment::Now;
            else Text = IsoTime(Time);
            return true;
        }
        case host::fldTIMESTAMP: {
            const auto Stamp = ReadAs<double>(Buffer);
            // A zero timestamp stands for now, with no date or time to decode.
            if (Stamp == 0) {
                Moment = TMoment::Now;
                return true;
            }
            std::int32_t Date, Time;
            CheckEngineResult(host::BdeTimeStampDecode(Stamp, Date, Time), "");
            // The date and time are joined by a space, for example "2000-01-02 03:04:05".
            Text = IsoDate(Date) + " " + IsoTime(Time);
            return true;
        }
        case host::fldFLOAT: {
            // With a point, whatever the decimal separator of the settings.
            char Digits[64];
            // to_chars writes the shortest text that reads back to the same double, always with a
            // point and never with a grouping separator.
            const auto R = std::to_chars(Digits, Digits + sizeof Digits, ReadAs<double>(Buffer));
            Text.assign(Digits, R.ptr);
            return true;
        }
        case host::fldZSTRING:
        case host::fldINT16:
        case host::fldUINT16:
        case host::fldINT32:
        case host::fldUINT32:
            // Texts and integers read the same under any settings.
            VChkValueToStr(Buffer, FieldType, Text);
            return true;
        // Any other type gives False with Text empty.
        default: return false;
    }
}

// Whether a default of FieldType is handed over as text that the engine could take for an expression
// (numbers stay numbers).
bool IsTextual(std::uint16_t FieldType) {
    // Numeric types are left out: a numeric default goes in as its digits and is never quoted.
    return FieldType == host::fldZSTRING || FieldType == host::fldDATE || FieldType == host::fldTIME ||
           FieldType == host::fldTIMESTAMP;
}

// A quoted SQL literal of Text.
std::string Quoted(const std::string& Text) {
    std::string R = "'";
    for (char C : Text) {
        // Each quote is doubled, so the text it's becomes 'it''s'.
        if (C == '\'') R += '\'';
        R += C;
    }
    return R + "'";
}

bool ReadsAsExpression(const std::string& Text) {
    TKVRVariant V;
    V.SetAsString(Text);
    // Asks the engine whether it would take this text for an expression default rather than a
    // literal value.
    return TKVRExpression::IsExpressionDefault(V);
}

// The engine reads the ISO forms of dates and times from 8-bit texts only (a UTF-16 text goes through the
// format settings), so the texts go in as Windows-1252 bytes, which they are.
void SetText(TKVRVariant& Value, const std::string& Text) { Value.SetAsString(Text); }

}  // namespace

bool GetFieldVChk(host::TParadoxTable& Table, host::TField& Field, TVChk& VChk) {
    // No buffers are wanted, so only the check's flags and display texts are filled.
    return ReadFieldVChk(Table, Field, VChk, nullptr);
}

void VChkValueToStr(const std::uint8_t* Buffer, std::uint16_t FieldType, std::string& Text) {
    switch (FieldType) {
        case host::fldZSTRING:
            // At most 256 bytes are taken, so a buffer with no zero byte among them gives a
            // 256-byte text.
            Text.assign(reinterpret_cast<const char*>(Buffer), strnlen(reinterpret_cast<const char*>(Buffer), 256));
            break;
        case host::fldDATE: {
            const auto Date = ReadAs<std::int32_t>(Buffer);
            // A negative date gives the word TODAY; otherwise the date is written month first,
            // with no padding on any part.
            if (Date < 0) {
                Text = "TODAY";
                break;
            }
            std::uint16_t Month, Day;
            std::int16_t Year;
            DecodeDate(Date, Month, Day, Year);
            Text = host::Format("%d/%d/%d", {Month, Day, Year});
            break;
        }
        case host::fldINT16: Text = std::to_string(ReadAs<std::int16_t>(Buffer)); break;
        case host::fldINT32:
        case host::fldUINT32: Text = std::to_string(ReadAs<std::int32_t>(Buffer)); break;
        case host::fldFLOAT: Text = host::FloatToStr(ReadAs<double>(Buffer)); break;
        case host::fldTIME: {
            const auto Time = ReadAs<std::int32_t>(Buffer);
            if (Time < 0) {
                Text = "NOW";
                break;
            }
            std::uint16_t Hour, Minute, MilliSeconds;
            DecodeTime(Time, Hour, Minute, MilliSeconds);
            // Hours 12 to 23 print with PM after subtracting 12, so 13 gives 1 and 12 gives 0;
            // hours 0 to 11 print unchanged with AM, so midnight gives 0.
            if (Hour > 11) Text = host::Format("%d:%d:%d PM", {Hour - 12, Minute, MilliSeconds / 1000});
            else Text = host::Format("%d:%d:%d AM", {Hour, Minute, MilliSeconds / 1000});
            break;
        }
        case host::fldTIMESTAMP: {
            const auto Stamp = ReadAs<double>(Buffer);
            // Zero gives NOW, matching EngineText.
            if (Stamp == 0) {
                Text = "NOW";
                break;
            }
            std::int32_t Date, Time;
            CheckEngineResult(host::BdeTimeStampDecode(Stamp, Date, Time), "");
            std::uint16_t Month, Day, Hour, Minute, MilliSeconds;
            std::int16_t Year;
            DecodeDate(Date, Month, Day, Year);
            DecodeTime(Time, Hour, Minute, MilliSeconds);
            // The same AM/PM rule as for times, with " @ " between the date and the time.
            if (Hour > 11)
                Text = host::Format("%d/%d/%d @ %d:%d:%d PM",
                                    {Month, Day, Year, Hour - 12, Minute, MilliSeconds / 1000});
            else
                Text = host::Format("%d/%d/%d @ %d:%d:%d AM", {Month, Day, Year, Hour, Minute, MilliSeconds / 1000});
            break;
        }
        case host::fldUINT16: Text = std::to_string(ReadAs<std::uint16_t>(Buffer)); break;
        default: break;   // BLOB, Boolean, BCD, bytes: no text
    }
}

void ImportFieldChecks(host::TParadoxTable& Table, TKVRTable& KVRTable, std::string& ErrorLog) {
    bool Changed = false;
    try {
        // Opening reads the table's definitions into its restructure definitions, which the rebuild uses.
        KVRTable.Open();
        // Closed right away, because only the definitions read on opening are needed before the
        // rebuild.
        KVRTable.Close();
        for (std::int32_t I = 0; I < Table.Fields().Count(); ++I) {
            host::TField& Field = Table.Fields()[I];
            TVChk VChk;
            TVChkBuffers Buffers;
            // Fields without a check are skipped and leave Changed as it was.
            if (!ReadFieldVChk(Table, Field, VChk, &Buffers)) continue;
            TKVRAdvFieldDef* Def = KVRTable.RestructureFieldDefs().Find(Field.FieldName());
            // A source field missing from the KVR definitions raises, which the catch below turns
            // into one skip line for the whole table.
            if (!Def)
                throw host::EDatabaseError(host::Format("Field '%s' not found", {Field.FieldName()}));
            const std::uint16_t Type = Buffers.FieldType;
            std::string Text;
            TMoment Moment;
            if (VChk.HasDefault) {
                // A type without a text form leaves Text empty, and that empty default is still
                // set. Today becomes CURRENT_DATE. Now becomes CURRENT_TIME for a time field and
                // NOW for a timestamp. Any other text the engine would read as an expression is
                // quoted so it stays a literal.
                if (EngineText(Buffers.Desc.DefaultValue, Type, Text, Moment)) {
                    if (Moment == TMoment::Today) Text = "CURRENT_DATE";
                    else if (Moment == TMoment::Now) Text = Type == host::fldTIME ? "CURRENT_TIME" : "NOW";
                    else if (IsTextual(Type) && ReadsAsExpression(Text)) Text = Quoted(Text);
                }
                SetText(Def->DefaultValue, Text);
            }
            // Min and max have no moment form: a TODAY or NOW bound is logged and left unset,
            // while every other bound is set, as empty text for types without a text form.
            const auto Bound = [&](bool Has, const std::uint8_t* Buffer, TKVRVariant& Into, const char* Which) {
                if (!Has) return;
                std::string BoundText;
                TMoment BoundMoment;
                EngineText(Buffer, Type, BoundText, BoundMoment);
                if (BoundMoment != TMoment::None) {
                    ErrorLog += host::Format("importing %s value %s for table \"%s\" field \"%s\" skipped\r\n",
                                             {Which, BoundMoment == TMoment::Today ? "TODAY" : "NOW",
                                              Table.TableName(), Field.FieldName()});
                    return;
                }
                SetText(Into, BoundText);
            };
            Bound(VChk.HasMin, Buffers.Desc.MinValue, Def->MinValue, "min");
            Bound(VChk.HasMax, Buffers.Desc.MaxValue, Def->MaxValue, "max");
            // Set for every field that has a check, even when all its bounds were skipped.
            Changed = true;
        }
        if (Changed) {
            std::string RestructureLog;
            // One rebuild covers all fields, and its log is kept whether or not it succeeds.
            const bool Rebuilt = KVRTable.RestructureTable(RestructureLog);
            ErrorLog += RestructureLog;
            // A rebuild that failed (a value that does not cast to its field) put the old table back.
            if (!Rebuilt) throw host::EDatabaseError("The table could not be rebuilt with its checks");
        }
    } catch (...) {
        // Every error ends here with a skip line, so one failing field stops the import of every
        // field of this table.
        ErrorLog += "importing default, min, max values for table \"" + Table.TableName() + "\" fields skipped";
    }
}
