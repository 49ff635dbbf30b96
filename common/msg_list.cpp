/*
 * Turns raw message tables into numbered texts and answers text lookups for the language in use.
 * Building the list reads tables through a replaceable source, splits them into records that point
 * into the table's own copy of the data, and picks a default and a current language on the way. A
 * lookup then runs from LanguageList through the current language, with the default as fallback,
 * to one table, which returns the text in place or in its own buffer. Formatting is a separate
 * step that writes to a shared scratch buffer. Without a built list the lookups answer null.
 */
#include "common/msg_list.h"

#include <cstring>
#include <new>

const char16_t kProductName[] = u"Replikon";

clWinMsgLanguageList* LanguageList = nullptr;

namespace {

bool IsSeparator(unsigned unit) { return unit == '\t' || unit == ' '; }

// Decimal value of units [0, n): an optional sign and at least one digit, nothing else.
// Anything else, or a value outside 32 bits, gives 0.
template <typename Unit>
int32_t ParseNumber(const Unit* units, unsigned n) {
    // "-12" gives -12, while "12a" and a lone "-" give 0, the number that lookups treat as absent.
    unsigned i = 0;
    bool negative = false;
    if (i < n && (units[i] == '+' || units[i] == '-')) {
        negative = units[i] == '-';
        ++i;
    }
    if (i == n) return 0;
    int64_t value = 0;
    for (; i < n; ++i) {
        unsigned c = units[i];
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        // Checked after every digit, so a long digit string cannot overflow the 64-bit value. The
        // limit applies before the sign, which makes -2147483648 count as out of range too.
        if (value > 0x7FFFFFFFLL) return 0;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

template <typename Unit>
void ParseUnits(MsgRecord* record, const Unit* units, unsigned length) {
    // Cleared first so that a line without a usable number leaves an empty record rather than the
    // whole line stored by the base class.
    record->Number = 0;
    record->line.text = nullptr;
    record->line.length = 0;
    unsigned sep = 0;
    while (sep < length && !IsSeparator(units[sep])) ++sep;
    if (sep == 0 || sep == length) return;
    record->Number = ParseNumber(units, sep);
    // Exactly one separator is dropped; further blanks belong to the text. Nothing is copied, so
    // the record depends on the table data. For "105\tCancel" (10 units) sep is 3, the text starts
    // at unit 4 and its length is 10 - 3 - 1 = 6.
    record->line.text = units + sep + 1;
    record->line.length = length - sep - 1;
}

// Compares at most three characters, ignoring ASCII case. A null code matches nothing, not even
// another null.
bool SameCode(const char* a, const char* b) {
    if (!a || !b) return false;
    for (int i = 0; i < 3; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
        if (!x) return true;
    }
    return true;
}

// Stores the code in upper case. Only three places are filled after the clearing, so the fourth
// stays zero and ends the string even when the given code is longer.
void CopyCode(char out[4], const char* code) {
    std::memset(out, 0, 4);
    if (!code) return;
    for (int i = 0; i < 3 && code[i]; ++i) {
        char c = code[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        out[i] = c;
    }
}

MsgTableSource g_tableSource = &ReadOwnTableResource;

}  // namespace

// ---- clMsgList --------------------------------------------------------------------------------

clMsgList::~clMsgList() { FreeBlock(buffer_); }

void clMsgList::SetLine(const void* text, unsigned length, unsigned index) {
    // The base call has to come first: it stores the whole line in the entry that ParseLine then
    // narrows to the text after the number.
    clTextBuffer::SetLine(text, length, index);
    ParseLine(text, length, index);
}

void clMsgList::ParseLine(const void* text, unsigned length, unsigned index) {
    MsgRecord* record = static_cast<MsgRecord*>(GetEntry(index));
    if (!record) return;
    if (!text) {
        record->Number = 0;
        record->line.text = nullptr;
        record->line.length = 0;
        return;
    }
    // Length counts units, not bytes, so the unit type must match the table's encoding for the
    // offsets to come out right.
    if (IsWide)
        ParseUnits(record, static_cast<const uint16_t*>(text), length);
    else
        ParseUnits(record, static_cast<const unsigned char*>(text), length);
}

bool clMsgList::Load(const void* tableData, unsigned size) {
    if (!tableData || size > kMaxTableSize) return false;
    void* block = ReserveData(size);
    if (!block) return false;
    std::memcpy(block, tableData, size);
    SetDataSize(size);
    return Split();
}

const MsgRecord* clMsgList::FindText(int number) const {
    // Lines that could not be parsed carry number 0, so a search for 0 would hit one of them. With
    // duplicate numbers the earliest line wins.
    if (number == 0) return nullptr;
    for (unsigned i = 0; i < GetLineCount(); ++i) {
        const MsgRecord* r = GetRecord(i);
        if (r && r->Number == number) return r;
    }
    return nullptr;
}

const char16_t* clMsgList::GetText(int number) {
    if (!IsWide) return nullptr;
    const MsgRecord* r = FindText(number);
    if (!r || !r->line.text || r->line.length == 0) return nullptr;
    const char16_t* text = static_cast<const char16_t*>(r->line.text);
    const unsigned n = r->line.length;

    // Looks for a backslash or percent sign that is not doubled. A doubled pair is skipped as a
    // unit and does not by itself force the text into the buffer.
    bool needs = false;
    for (unsigned i = 0; i < n && !needs; ++i) {
        char16_t c = text[i];
        if (c == u'\\' || c == u'%') {
            if (i + 1 < n && text[i + 1] == c) ++i;
            else needs = true;
        }
    }
    if (!needs) return text;

    // Size in bytes: two per unit plus 512 spare, so 10 units ask for 532. An escape turns two
    // units into one, so the output never outgrows the input.
    unsigned want = 2 * n + 512;
    if (!buffer_ || bufferSize_ < want) {
        FreeBlock(buffer_);
        buffer_ = static_cast<char16_t*>(AllocZeroed(want));
        // Size 0 after a failed allocation makes the next lookup try again.
        bufferSize_ = buffer_ ? want : 0;
        if (!buffer_) return nullptr;
    } else {
        // No terminator is written below; the zero fill ends the text. Without clearing, the tail
        // of a longer earlier text would show after a shorter one.
        std::memset(buffer_, 0, bufferSize_);
    }
    unsigned out = 0;
    for (unsigned i = 0; i < n; ++i) {
        char16_t c = text[i];
        if (c == u'\\' && i + 1 < n && (text[i + 1] == u'n' || text[i + 1] == u'r')) {
            buffer_[out++] = text[i + 1] == u'n' ? u'\n' : u'\r';
            ++i;
        } else {
            buffer_[out++] = c;
        }
    }
    return buffer_;
}

// ---- clMsgObject and lists --------------------------------------------------------------------

clMsgObject::~clMsgObject() { delete Messages; }

const char16_t* clMsgObjectList::GetText(int number) {
    // The fallback works per message: a number missing or empty in the current table is still
    // looked up in the default one.
    if (CurrentLanguage && CurrentLanguage->Messages) {
        if (const char16_t* t = CurrentLanguage->Messages->GetText(number)) return t;
    }
    if (DefaultLanguage && DefaultLanguage->Messages) return DefaultLanguage->Messages->GetText(number);
    return nullptr;
}

const char* clMsgObjectList::GetCode() const {
    if (CurrentLanguage) return CurrentLanguage->Code;
    if (DefaultLanguage) return DefaultLanguage->Code;
    return nullptr;
}

int clMsgObjectList::GetCharset() const {
    const char* code = GetCode();
    return code ? LanguageCodeToCharset(code) : 1;
}

// SystemCode must be set before tables are added, since AddTableData compares each new language
// with it.
clWinMsgLanguageList::clWinMsgLanguageList() { CopyCode(SystemCode, GetSystemLanguageCode()); }

clWinMsgLanguageList::clWinMsgLanguageList(const char* systemCode) { CopyCode(SystemCode, systemCode); }

clMsgObject* clWinMsgLanguageList::AddTable(int resourceNumber, const char* code) {
    MsgTableSource source = GetMsgTableSource();
    if (!source) return nullptr;
    unsigned size = 0;
    const void* data = source(resourceNumber, &size);
    if (!data) return nullptr;
    return AddTableData(data, size, code);
}

clMsgObject* clWinMsgLanguageList::AddTableData(const void* tableData, unsigned size, const char* code) {
    if (!tableData || !code) return nullptr;
    clMsgList* messages = new (std::nothrow) clMsgList;
    if (!messages) return nullptr;
    if (!messages->Load(tableData, size)) {
        // Until it is attached to a language object the table has no owner, so the failure paths
        // delete it here. After that ~clMsgObject frees it.
        delete messages;
        return nullptr;
    }
    clMsgObject* language = new (std::nothrow) clMsgObject;
    if (!language) {
        delete messages;
        return nullptr;
    }
    language->Messages = messages;
    CopyCode(language->Code, code);
    Append(this, language);
    language->Owner = this;
    // The first match is kept in both cases; a later table with the same code does not replace it.
    // When no table matches the system's code, CurrentLanguage stays null and lookups use the
    // default.
    if (!DefaultLanguage && SameCode(language->Code, "ENG")) DefaultLanguage = language;
    if (!CurrentLanguage && SystemCode[0] && SameCode(language->Code, SystemCode)) CurrentLanguage = language;
    return language;
}

bool clWinMsgLanguageList::SelectByCode(const char* code) {
    if (!code || !*code) return false;
    for (clKvexObject* o = GetFirst(this); o; o = o->Next) {
        clMsgObject* language = static_cast<clMsgObject*>(o);
        if (SameCode(language->Code, code)) {
            CurrentLanguage = language;
            return true;
        }
    }
    // The current language is left as it was when the code is unknown.
    return false;
}

// ---- Process-wide operations ------------------------------------------------------------------

const LanguageTableEntry kLanguageTables[30] = {
    {IDR_LANG_ENG, "ENG"}, {IDR_LANG_CHT, "CHT"}, {IDR_LANG_CHS, "CHS"}, {IDR_LANG_JPN, "JPN"}, {IDR_LANG_KOR, "KOR"},
    {IDR_LANG_ITA, "ITA"}, {IDR_LANG_FRA, "FRA"}, {IDR_LANG_DEU, "DEU"}, {IDR_LANG_ESN, "ESN"}, {IDR_LANG_PTG, "PTG"},
    {IDR_LANG_LVI, "LVI"}, {IDR_LANG_ETI, "ETI"}, {IDR_LANG_HUN, "HUN"}, {IDR_LANG_CSY, "CSY"}, {IDR_LANG_LTH, "LTH"},
    {IDR_LANG_HRV, "HRV"}, {IDR_LANG_SRB, "SRB"}, {IDR_LANG_SLV, "SLV"}, {IDR_LANG_ROM, "ROM"}, {IDR_LANG_PLK, "PLK"},
    {IDR_LANG_NLD, "NLD"}, {IDR_LANG_DAN, "DAN"}, {IDR_LANG_SKY, "SKY"}, {IDR_LANG_RUS, "RUS"}, {IDR_LANG_BGR, "BGR"},
    {IDR_LANG_TRK, "TRK"}, {IDR_LANG_THA, "THA"}, {IDR_LANG_ARA, "ARA"}, {IDR_LANG_UKR, "UKR"}, {IDR_LANG_ELL, "ELL"},
};

// Affects tables added from now on. With a null source AddTable adds nothing.
void SetMsgTableSource(MsgTableSource source) { g_tableSource = source; }
MsgTableSource GetMsgTableSource() { return g_tableSource; }

static bool FillLanguageList(clWinMsgLanguageList* list) {
    // A table that cannot be read is skipped, so the list may hold fewer languages than
    // kLanguageTables names, or none, and the result is still true.
    for (const LanguageTableEntry& e : kLanguageTables) list->AddTable(e.resource, e.code);
    clKvexObject* first = GetFirst(list);
    // A lone table serves as default and current language whatever its code, so a program with
    // just a DEU table shows it on any system.
    if (first && !first->Next) {
        list->DefaultLanguage = static_cast<clMsgObject*>(first);
        list->CurrentLanguage = list->DefaultLanguage;
    }
    return true;
}

bool BuildLanguageList() {
    // The old list goes first, so language pointers and table texts taken from it must not be used
    // after a rebuild.
    FreeLanguageList();
    LanguageList = new (std::nothrow) clWinMsgLanguageList;
    if (!LanguageList) return false;
    return FillLanguageList(LanguageList);
}

bool BuildLanguageListFor(const char* systemCode) {
    FreeLanguageList();
    LanguageList = new (std::nothrow) clWinMsgLanguageList(systemCode);
    if (!LanguageList) return false;
    return FillLanguageList(LanguageList);
}

void FreeLanguageList() {
    delete LanguageList;
    // The null pointer is what the process-wide getters test before they use the list.
    LanguageList = nullptr;
}

const char16_t* GetMessageText(int number) { return LanguageList ? LanguageList->GetText(number) : nullptr; }

const char16_t* GetProductMessage(int number) {
    const char16_t* text = GetMessageText(number);
    return text ? FormatWithText(text, kProductName) : nullptr;
}

int GetLanguageCharset() { return LanguageList ? LanguageList->GetCharset() : 1; }

const char* GetLanguageCode() { return LanguageList ? LanguageList->GetCode() : nullptr; }

void SetCurrentLanguage(clMsgObject* language) {
    // The pointer is stored unchecked and should belong to this list. Null is allowed and sends
    // lookups to DefaultLanguage.
    if (LanguageList) LanguageList->CurrentLanguage = language;
}

// ---- Formatting -------------------------------------------------------------------------------

namespace {

constexpr int kFormatChars = 1024;

struct FormatArgs {
    const char16_t* texts[2] = {nullptr, nullptr};
    int textCount = 0;
    // Tells a given number 0 from no number at all; without it %d is copied as it stands.
    bool hasNumber = false;
    int number = 0;
};

const char16_t* Format(const char16_t* format, const FormatArgs& args) {
    // The output overwrites the scratch buffer while the arguments are being read, so neither the
    // format nor a text may be an earlier result of these functions.
    char16_t* out = reinterpret_cast<char16_t*>(GetWideScratch(kFormatChars * sizeof(char16_t)));
    if (!out) return nullptr;
    if (!format) return out;
    int n = 0;
    // One place is held back for the terminator; put drops whatever goes beyond, so long results
    // are cut off.
    const int limit = kFormatChars - 1;
    int nextText = 0;
    bool numberUsed = false;
    auto put = [&](char16_t c) {
        if (n < limit) out[n++] = c;
    };
    for (const char16_t* p = format; *p && n < limit; ++p) {
        if (*p != u'%') {
            put(*p);
            continue;
        }
        if (p[1] == u'%') {
            put(u'%');
            ++p;
            continue;
        }
        // Optional flags and width, then the conversion.
        const char16_t* q = p + 1;
        bool left = false, zero = false;
        while (*q == u'-' || *q == u'0') {
            if (*q == u'-') left = true;
            else zero = true;
            ++q;
        }
        // Reading stops once the width reaches 100, so it cannot exceed 999. In "%1234d" the width
        // becomes 123, the 4 is taken for the conversion, and the sequence is copied unexpanded.
        int width = 0;
        while (*q >= u'0' && *q <= u'9' && width < 100) width = width * 10 + (*q++ - u'0');
        char16_t conv = *q;
        char16_t digits[16];
        int dn = 0;
        const char16_t* piece = nullptr;
        int pieceLength = 0;
        if (conv == u's' && nextText < args.textCount) {
            piece = args.texts[nextText++];
            if (!piece) piece = u"";
            pieceLength = Length16(piece);
        } else if ((conv == u'd' || conv == u'i' || conv == u'u') && args.hasNumber && !numberUsed) {
            numberUsed = true;
            // 64 bits let the smallest int be negated without overflow. For %u the value is first
            // reinterpreted, so -1 prints as 4294967295.
            int64_t v = args.number;
            if (conv == u'u') v = static_cast<uint32_t>(args.number);
            bool negative = v < 0;
            uint64_t m = negative ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
            char16_t rev[16];
            int rn = 0;
            do {
                rev[rn++] = static_cast<char16_t>(u'0' + m % 10);
                m /= 10;
            } while (m);
            if (negative) digits[dn++] = u'-';
            while (rn) digits[dn++] = rev[--rn];
            piece = digits;
            pieceLength = dn;
        } else {
            // Not ours to expand: copy the percent sign and go on.
            put(u'%');
            // p still stands on the percent sign, so the loop copies the flags, width and letter
            // after it as ordinary characters.
            continue;
        }
        int pad = width > pieceLength ? width - pieceLength : 0;
        bool zeroPad = zero && !left && conv != u's';
        int start = 0;
        // The sign goes before the zeros: -42 with "%05d" has length 3 and pad 2, giving "-0042".
        // Left alignment overrides zero padding, so "%-05d" gives "-42" and two blanks.
        if (zeroPad && pieceLength && piece[0] == u'-') {
            put(u'-');
            start = 1;
        }
        if (!left)
            for (int i = 0; i < pad; ++i) put(zeroPad ? u'0' : u' ');
        for (int i = start; i < pieceLength; ++i) put(piece[i]);
        if (left)
            for (int i = 0; i < pad; ++i) put(u' ');
        // Leaves p on the conversion letter, which the loop's own step then passes.
        p = q;
    }
    out[n] = 0;
    return out;
}

}  // namespace

const char16_t* FormatWithText(const char16_t* format, const char16_t* text) {
    FormatArgs a;
    a.texts[0] = text;
    a.textCount = 1;
    return Format(format, a);
}

const char16_t* FormatWithTexts(const char16_t* format, const char16_t* text1, const char16_t* text2) {
    FormatArgs a;
    a.texts[0] = text1;
    a.texts[1] = text2;
    a.textCount = 2;
    return Format(format, a);
}

const char16_t* FormatWithNumber(const char16_t* format, int number) {
    FormatArgs a;
    a.hasNumber = true;
    a.number = number;
    return Format(format, a);
}

const char16_t* GetNativeLanguageName(const char* code) {
    // One buffer for all callers: the next call, even with a null code, wipes the previous name.
    // The query is told 512 of the 513 units, so the last one stays zero.
    static char16_t name[513];
    std::memset(name, 0, sizeof(name));
    if (!code) return nullptr;
    if (!QueryNativeLanguageName(LanguageCodeToLangId(code), name, 512) || !name[0]) return nullptr;
    return name;
}

// ---- Language choice list ---------------------------------------------------------------------

void FillLanguageCombo(clLanguageChoice* combo, int nameNumber) {
    if (!combo) return;
    combo->ClearItems();
    int charset = 1;
    if (LanguageList) {
        for (clKvexObject* o = GetFirst(LanguageList); o; o = o->Next) {
            clMsgObject* language = static_cast<clMsgObject*>(o);
            const char16_t* name = language->Messages ? language->Messages->GetText(nameNumber) : nullptr;
            if (!name) name = GetNativeLanguageName(language->Code);
            if (!name) continue;
            // The name may lie in the buffer of GetNativeLanguageName, which a later round
            // overwrites, so AddItem has to copy it. The language pointer stays owned by the list.
            int index = combo->AddItem(name, language);
            if (index >= 0 && language == LanguageList->CurrentLanguage) combo->SetSelected(index);
            // One character set serves the whole choice list. KOR takes precedence wherever it
            // stands; otherwise the first listed language whose set differs from 1 decides.
            if (SameCode(language->Code, "KOR")) charset = 129;
            else if (charset == 1) charset = LanguageCodeToCharset(language->Code);
        }
    }
    combo->SetCharset(charset);
    // Reached when the current language is null or was left out for lack of a name. Only the
    // selection moves; CurrentLanguage is unchanged.
    if (combo->GetSelected() < 0 && combo->GetItemCount() > 0) combo->SetSelected(0);
}

bool SelectCurrentInCombo(clLanguageChoice* combo) {
    if (!combo || !LanguageList || !LanguageList->CurrentLanguage) return false;
    for (int i = 0; i < combo->GetItemCount(); ++i) {
        // Compares objects, not codes, so the items must come from the present LanguageList.
        if (combo->GetItemLanguage(i) == LanguageList->CurrentLanguage) {
            combo->SetSelected(i);
            return true;
        }
    }
    return false;
}

bool TakeComboLanguage(clLanguageChoice* combo) {
    if (!combo) return false;
    int index = combo->GetSelected();
    // Also covers -1, no selection; the current language then stays.
    if (index < 0 || index >= combo->GetItemCount()) return false;
    clMsgObject* language = combo->GetItemLanguage(index);
    if (!language) return false;
    SetCurrentLanguage(language);
    return true;
}

// ---- UTF-16 helpers ---------------------------------------------------------------------------

int Length16(const char16_t* text) {
    if (!text) return 0;
    int n = 0;
    while (text[n]) ++n;
    return n;
}

bool Equal16(const char16_t* a, const char16_t* b) {
    // Two nulls are equal, but null differs from an empty text.
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    // The loop stops at the first difference or at the end of a, so this last pair decides: "ab"
    // against "abc" compares the terminator with 'c'.
    return *a == *b;
}
