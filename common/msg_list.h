// Message tables and the process-wide language list through which every window asks for its texts.
// Portable: texts are UTF-16 (char16_t); the Windows build passes them on as wchar_t.
#pragma once

#include <cstdint>

#include "winsupport/kvex_object.h"
#include "winsupport/message_numbers.h"
#include "winsupport/text.h"

// One line of a table: the base line entry (the whole line) widened by its message number. ParseLine
// replaces the line entry by the text after the separator.
struct MsgRecord {
    TextLine line;
    int32_t Number;
};

// Largest table data accepted (the size of a table is a 16-bit number).
constexpr unsigned kMaxTableSize = 0xFFFF;

class clMsgList : public clTextBuffer {
public:
    clMsgList() = default;
    ~clMsgList() override;

    // Record size of one line.
    unsigned GetRecordSize() const { return sizeof(MsgRecord); }
    unsigned GetEntrySize() const override { return GetRecordSize(); }
    // Stores the line, then parses it.
    void SetLine(const void* text, unsigned length, unsigned index) override;

    // Fills record `index` from one line: number before the first tab or space, text after it.
    // A line without separator or starting with one keeps number 0.
    void ParseLine(const void* text, unsigned length, unsigned index);

    // Takes a copy of `size` bytes of table data and splits it. False for null data, a size over
    // kMaxTableSize or exhausted memory.
    bool Load(const void* tableData, unsigned size);

    // The first record with that number, or null (always null for number 0).
    const MsgRecord* FindText(int number) const;
    // The text ready for display, or null. Only a table with the byte-order mark gives texts.
    // Returned in place when it needs no processing; otherwise in the processing buffer, which the
    // next lookup that needs processing overwrites.
    const char16_t* GetText(int number);

    const MsgRecord* GetRecord(unsigned index) const {
        return static_cast<const MsgRecord*>(GetEntry(index));
    }
    // Where the raw data lies, for checking what was returned in place.
    bool IsInData(const void* p) const {
        return data && p >= data && p < data + dataCapacity + 2;
    }

private:
    char16_t* buffer_ = nullptr;
    unsigned bufferSize_ = 0;   // bytes
};

class clMsgObject : public clKvexObject {
public:
    clMsgObject() = default;
    ~clMsgObject() override;

    clMsgList* Messages = nullptr;   // owned
    char Code[4] = {0, 0, 0, 0};
};

class clMsgObjectList : public clKvexObjectList {
public:
    clKvexObject* CreateItem() override { return new clMsgObject; }

    // From CurrentLanguage, else DefaultLanguage; null when neither has it.
    const char16_t* GetText(int number);
    // Code of CurrentLanguage, else DefaultLanguage; null when there is no language.
    const char* GetCode() const;
    // Character set of GetCode; 1 without a language.
    int GetCharset() const;

    clMsgObject* DefaultLanguage = nullptr;
    clMsgObject* CurrentLanguage = nullptr;
};

class clWinMsgObjectList : public clMsgObjectList {};

// Reads a table by resource number; null when there is none. Installed by the program (its own
// resources) or by tests.
using MsgTableSource = const void* (*)(int number, unsigned* size);

class clWinMsgLanguageList : public clWinMsgObjectList {
public:
    // SystemCode := the system's language code.
    clWinMsgLanguageList();
    // SystemCode := `systemCode` (as the system would give it).
    explicit clWinMsgLanguageList(const char* systemCode);

    // Loads table `resourceNumber` and appends it with `code`; null when there is no such table.
    clMsgObject* AddTable(int resourceNumber, const char* code);
    // Same with table data in hand.
    clMsgObject* AddTableData(const void* tableData, unsigned size, const char* code);
    // Makes the first language with that code current; false when there is none.
    bool SelectByCode(const char* code);

    char SystemCode[4] = {0, 0, 0, 0};
};

// ---- Process-wide language list ---------------------------------------------------------------

extern clWinMsgLanguageList* LanguageList;

// Where AddTable reads tables; the default reads the program's own BINRES resources (none natively).
void SetMsgTableSource(MsgTableSource source);
MsgTableSource GetMsgTableSource();
// The program's own resources (Windows); null natively.
const void* ReadOwnTableResource(int number, unsigned* size);

// Resource numbers and codes in the order of the language list.
struct LanguageTableEntry {
    int resource;
    const char* code;
};
extern const LanguageTableEntry kLanguageTables[30];

// Builds LanguageList from every table present. False when the list cannot be created.
bool BuildLanguageList();
// Same with the system's language code given (tests).
bool BuildLanguageListFor(const char* systemCode);
// Deletes LanguageList.
void FreeLanguageList();

const char16_t* GetMessageText(int number);
// The message formatted with the product name as its string argument; null for a null text.
const char16_t* GetProductMessage(int number);
int GetLanguageCharset();
const char* GetLanguageCode();
void SetCurrentLanguage(clMsgObject* language);

// Formatting into the wide scratch buffer (at most 1024 characters with the terminator). Only %s
// (texts), %d/%i/%u (the number) and %% are expanded, each conversion taking the next argument of its
// kind; anything else is copied as it stands, so a table text can never read arguments it was not
// given. The result lives until the scratch buffer is requested again.
const char16_t* FormatWithText(const char16_t* format, const char16_t* text);
const char16_t* FormatWithTexts(const char16_t* format, const char16_t* text1, const char16_t* text2);
const char16_t* FormatWithNumber(const char16_t* format, int number);

// Native name of the code's language from the system, in a buffer of this module; null when the
// system gives none.
const char16_t* GetNativeLanguageName(const char* code);
// Platform query behind GetNativeLanguageName (locale information item 4 of the identifier).
bool QueryNativeLanguageName(int langId, char16_t* out, int capacity);

// The product name as shown in texts.
extern const char16_t kProductName[];

// ---- Language choice list ---------------------------------------------------------------------

// What the language operations need of a choice list (the setting window's combo box).
class clLanguageChoice {
public:
    virtual ~clLanguageChoice() = default;
    virtual void ClearItems() = 0;
    // Appends an item; its index.
    virtual int AddItem(const char16_t* name, clMsgObject* language) = 0;
    virtual int GetItemCount() const = 0;
    virtual clMsgObject* GetItemLanguage(int index) const = 0;
    virtual int GetSelected() const = 0;   // -1 for none
    virtual void SetSelected(int index) = 0;
    virtual void SetCharset(int charset) = 0;
};

void FillLanguageCombo(clLanguageChoice* combo, int nameNumber);
bool SelectCurrentInCombo(clLanguageChoice* combo);
bool TakeComboLanguage(clLanguageChoice* combo);

// Small UTF-16 helpers.
int Length16(const char16_t* text);
bool Equal16(const char16_t* a, const char16_t* b);
