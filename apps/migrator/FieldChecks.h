#pragma once
// The import of a Paradox table's validity checks into the engine table made from it: after the table's
// records are imported, each field's default, minimum and maximum become the engine field's default value
// and CHECK bounds, and the engine table is rebuilt with them (TKVRTable::RestructureTable).
//
// The checks come through the BDE operations of host/bde/ParadoxChecks.h, each result but the end of the
// list raised through CheckEngineResult. GetFieldVChk renders them as the texts users of the BDE see
// (VChkValueToStr); the engine is handed a form no locale misreads: dates, times and time stamps in ISO form
// (1999-12-31, 14:05:09, 1999-12-31 14:05:09), numbers with a point, and a default that would otherwise read
// as an expression (007, 1999-12-31) as a quoted literal. A default of today or now becomes CURRENT_DATE,
// CURRENT_TIME or NOW; as a bound, today and now are no fixed value and are left out with a log line.
// Required is read and not applied.

#include <cstdint>
#include <string>

#include "engine/components/KVRTable.h"
#include "host/HostField.h"
#include "host/bde/ParadoxTable.h"

// One field's checks as text.
struct TVChk {
    bool Required = false;
    bool HasDefault = false;
    bool HasMin = false;
    bool HasMax = false;
    std::string DefaultValue;
    std::string MinValue;
    std::string MaxValue;
};

// True when Table has a validity check for Field (one of its fields); VChk is filled.
bool GetFieldVChk(host::TParadoxTable& Table, host::TField& Field, TVChk& VChk);

// The text of a 256-byte check value of the BDE logical type FieldType; for the types without a text form
// (BLOB, Boolean, BCD, bytes) Text stays as it was.
void VChkValueToStr(const std::uint8_t* Buffer, std::uint16_t FieldType, std::string& Text);

// Copies Table's checks into KVRTable (closed; opened and closed once to read its definitions) and rebuilds
// it when any field has a check. Every failure appends one note to ErrorLog; the table stays imported.
void ImportFieldChecks(host::TParadoxTable& Table, TKVRTable& KVRTable, std::string& ErrorLog);
