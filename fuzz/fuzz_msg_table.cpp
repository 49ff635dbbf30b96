// Language tables: splitting, number parsing, text lookups and the formatter that fills the
// table's texts with values. The input is the table data.
#include "common/msg_list.h"
#include "fuzz/support/fuzz_support.h"

// Loads the input twice, first as a bare list whose texts go through the formatters, then as a
// language table that is selected and queried. Input the list refuses never reaches the second
// part.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    clMsgList list;
    // The list sees at most 131072 bytes, while AddTableData below gets the whole input.
    if (!list.Load(data, unsigned(size > 0x20000 ? 0x20000 : size))) return 0;
    static const int kNumbers[] = {0, 1, -1, kMsgLanguageName, kMsgCancel, kMsgReadFailed, kMsgCloneComplete,
                                   kMsgCloneCompleteBadSectors, kMsgTotalTime, kMsgTimeElapse, kMsgCloneExternal,
                                   65535};
    static const char16_t kText[] = u"E:\\Folder";
    for (int number : kNumbers) {
        // A number may have no text, so null is skipped. The value -2147483647 - 1 is the smallest
        // int, eleven characters long in decimal.
        const char16_t* text = list.GetText(number);
        if (!text) continue;
        (void)Length16(text);
        (void)FormatWithText(text, kText);
        (void)FormatWithTexts(text, kText, u"");
        (void)FormatWithNumber(text, -2147483647 - 1);
    }
    // Looks up numbers the table itself holds, capped at 64 lines to bound the work.
    for (unsigned i = 0; i < list.GetLineCount() && i < 64; ++i) {
        const MsgRecord* r = list.GetRecord(i);
        if (r && r->Number) (void)list.GetText(r->Number);
    }

    clWinMsgLanguageList languages("ENU");
    clMsgObject* lang = languages.AddTableData(data, unsigned(size), "EN");
    if (lang) {
        languages.SelectByCode("EN");
        (void)languages.GetText(kMsgReadFailed);
        (void)languages.GetCode();
        (void)languages.GetCharset();
    }
    return 0;
}
