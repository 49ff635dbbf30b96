#include "winsupport/text.h"
#include "winsupport/text_platform.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "platform/base/bytes.h"

// ---- Allocation -------------------------------------------------------------------------------

void* AllocZeroed(size_t size) {
    // Null therefore means either "nothing asked for" or "out of memory"; callers that may ask for
    // zero bytes must tell the two apart themselves.
    if (size == 0) return nullptr;
    return std::calloc(1, size);
}

void FreeBlock(void* block) { std::free(block); }

// ---- Scratch buffers --------------------------------------------------------------------------

namespace {

// A buffer that grows but never shrinks. Each Get clears the requested bytes and may move the
// block, so pointers from earlier calls must not be used afterwards.
struct Scratch {
    unsigned char* block = nullptr;
    size_t capacity = 0;

    void* Get(size_t size) {
        if (capacity < size) {
            // The old contents are not needed, so the block is freed before the larger one is
            // allocated. Block and capacity are reset first, so a failed allocation leaves a valid
            // empty buffer.
            FreeBlock(block);
            block = nullptr;
            capacity = 0;
            // Rounds up to the next multiple of 256 strictly above size: 64 gives 256, and 256
            // gives 512.
            size_t grown = ((size / 256) + 1) * 256;
            if (grown <= size) return nullptr;  // overflow
            block = static_cast<unsigned char*>(AllocZeroed(grown));
            if (!block) return nullptr;
            capacity = grown;
        }
        if (block && size) std::memset(block, 0, size);
        return block;
    }
};

Scratch g_narrow;
Scratch g_wide;

}  // namespace

char* GetScratch(size_t size) { return static_cast<char*>(g_narrow.Get(size)); }

// The size counts bytes, not characters. This buffer is separate from the narrow one, so a wide
// text and a narrow one can be in use together.
wchar_t* GetWideScratch(size_t size) {
    if (size == 0) return nullptr;
    return static_cast<wchar_t*>(g_wide.Get(size));
}

size_t GetScratchCapacity() { return g_narrow.capacity; }
size_t GetWideScratchCapacity() { return g_wide.capacity; }

// ---- Pointer array ----------------------------------------------------------------------------

int PointerArray::Push(void* pointer) {
    // Refuses counters that contradict each other, since the write below relies on 0 <= count <=
    // capacity. The result is the index of the new entry, or -1.
    if (count < 0 || capacity < 0 || count > capacity) return -1;
    if (count == capacity) {
        // Grows in steps of 8: the first push allocates 8 entries, the ninth moves them to a block
        // of 16. If that allocation fails, the array is unchanged.
        int grown = capacity + 8;
        void** block = static_cast<void**>(AllocZeroed(sizeof(void*) * static_cast<size_t>(grown)));
        if (!block) return -1;
        if (entries && count) std::memcpy(block, entries, sizeof(void*) * static_cast<size_t>(count));
        FreeBlock(entries);
        entries = block;
        capacity = grown;
    }
    entries[count] = pointer;
    return count++;
}

// Frees only the array of pointers; what they point to remains the caller's to release. The array
// can be filled again afterwards.
void ClearPointerArray(PointerArray* array) {
    if (!array) return;
    FreeBlock(array->entries);
    array->entries = nullptr;
    array->capacity = 0;
    array->count = 0;
}

// ---- Text buffer ------------------------------------------------------------------------------

clTextBuffer::~clTextBuffer() {
    FreeLines();
    FreeData();
}

// Stores the pointer without copying the text, so the line is valid only as long as the data block
// it points into.
void clTextBuffer::SetLine(const void* text, unsigned length, unsigned index) {
    if (index >= lineCount || !lines) return;
    TextLine* entry = static_cast<TextLine*>(GetEntry(index));
    entry->text = text;
    entry->length = length;
}

void* clTextBuffer::GetEntry(unsigned index) const {
    if (index >= lineCount || !lines) return nullptr;
    // Entries lie GetEntrySize() bytes apart, and each must begin with a TextLine, because SetLine
    // and the getters cast the entry's address to one.
    return lines + static_cast<size_t>(index) * GetEntrySize();
}

const void* clTextBuffer::GetLine(unsigned index) const {
    const TextLine* entry = static_cast<const TextLine*>(GetEntry(index));
    return entry ? entry->text : nullptr;
}

// The length counts units as split: bytes for narrow text, 16-bit units for wide text.
unsigned clTextBuffer::GetLineLength(unsigned index) const {
    const TextLine* entry = static_cast<const TextLine*>(GetEntry(index));
    return entry ? entry->length : 0;
}

// A block that is large enough is returned with its old contents and dataSize. Otherwise the old
// block is freed without copying, and lines from an earlier Split must not be read until Split has
// run again.
void* clTextBuffer::ReserveData(unsigned size) {
    if (data && dataCapacity >= size) return data;
    FreeData();
    // One spare zeroed unit keeps the last line terminated even without a final line break.
    size_t want = static_cast<size_t>(size) + 2;
    data = static_cast<unsigned char*>(AllocZeroed(want));
    if (!data) return nullptr;
    // Leaves out the two spare bytes, so that Split, which limits itself to dataCapacity, does not
    // take them for text.
    dataCapacity = size;
    return data;
}

void clTextBuffer::FreeLines() {
    FreeBlock(lines);
    lines = nullptr;
    linesCapacity = 0;
    lineCount = 0;
}

void clTextBuffer::FreeData() {
    FreeBlock(data);
    data = nullptr;
    dataCapacity = 0;
    dataSize = 0;
}

namespace {

// Turns line ends into zeros, counts the non-empty runs, sizes the entry array once, then records
// each run. Empty lines vanish: "a", CR, LF, LF, "b" gives two lines of length 1, so an index is
// not the line number in the source text.
template <typename Unit>
bool SplitUnits(clTextBuffer& buffer, Unit* units, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (units[i] == 10 || units[i] == 13 || units[i] == 26) units[i] = 0;
    size_t count = 0;
    for (size_t i = 0; i < n;) {
        if (units[i] == 0) { ++i; continue; }
        ++count;
        while (i < n && units[i] != 0) ++i;
    }
    // Set first so that the failing returns below leave a buffer without lines rather than with
    // stale ones.
    buffer.lineCount = 0;
    size_t entry = buffer.GetEntrySize();
    size_t bytes = count * entry;
    // Dividing back detects a product that overflowed size_t; the second test is needed because
    // linesCapacity is only an unsigned.
    if (count && (bytes / entry != count || bytes > 0xFFFFFFFFu)) return false;
    if (buffer.linesCapacity < bytes || !buffer.lines) {
        FreeBlock(buffer.lines);
        buffer.lines = nullptr;
        buffer.linesCapacity = 0;
        if (bytes) {
            buffer.lines = static_cast<unsigned char*>(AllocZeroed(bytes));
            if (!buffer.lines) return false;
            buffer.linesCapacity = static_cast<unsigned>(bytes);
        }
    } else if (bytes) {
        // A reused array is cleared because SetLine fills in only text and length; anything else
        // in a larger entry would keep its old value.
        std::memset(buffer.lines, 0, bytes);
    }
    // Must precede the loop below, since SetLine ignores an index that is not below lineCount.
    buffer.lineCount = static_cast<unsigned>(count);
    unsigned index = 0;
    for (size_t i = 0; i < n;) {
        if (units[i] == 0) { ++i; continue; }
        size_t start = i;
        while (i < n && units[i] != 0) ++i;
        buffer.SetLine(units + start, static_cast<unsigned>(i - start), index++);
    }
    return true;
}

}  // namespace

bool clTextBuffer::Split() {
    // Limits the text to the allocated part even if dataSize was set too high.
    unsigned size = dataSize <= dataCapacity ? dataSize : dataCapacity;
    // 0xFEFF read as little-endian is the UTF-16 byte order mark, stored as FF FE; without it the
    // text is split as bytes.
    IsWide = data && size > 1 && LoadLe16(data) == 0xFEFF;
    if (!data) {
        FreeLines();
        return true;
    }
    if (IsWide) {
        // A trailing odd byte belongs to no unit: clear it so the last line stays terminated.
        if (size & 1) data[size - 1] = 0;
        // Skips the two bytes of the mark. With 7 bytes, the last is cleared and (7 - 2) / 2 = 2
        // units are split.
        return SplitUnits(*this, reinterpret_cast<uint16_t*>(data + 2), (size - 2) / 2);
    }
    return SplitUnits(*this, data, size);
}

// ---- Text functions ---------------------------------------------------------------------------

int TrimmedLength(const char* text) {
    if (!text) return 0;
    int n = static_cast<int>(std::strlen(text));
    while (n > 0 && text[n - 1] == ' ') --n;
    return n;
}

// Copies exactly `length` characters without looking for a terminator and adds none, so both
// buffers must be at least that long.
void CopySpacesToUnderscores(char* target, const char* source, int length) {
    if (!target || !source) return;
    for (int i = 0; i < length; ++i) target[i] = source[i] == ' ' ? '_' : source[i];
}

namespace {

template <typename C>
size_t UnitLength(const C* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// The end is tested after equality, so when *a is zero both texts have ended together. Case
// folding goes one unit at a time through towlower and follows the current C locale.
template <typename C>
bool EqualNoCase(const C* a, const C* b) {
    for (;; ++a, ++b) {
        wint_t x = std::towlower(static_cast<wint_t>(*a));
        wint_t y = std::towlower(static_cast<wint_t>(*b));
        if (x != y) return false;
        if (!*a) return true;
    }
}

// The block is a row of zero-terminated texts closed by an empty one. The walk goes on after a
// match because endOut needs the offset of the closing zero; with duplicates, the last match is
// returned. For "ab", "cd" and the text "CD" the result is 3 and the end is 6. Offsets count
// units, not bytes.
template <typename C>
int FindMulti(const C* block, const C* text, int* endOut) {
    if (!block || !text) return -1;
    int found = -1;
    size_t pos = 0;
    while (block[pos]) {
        if (EqualNoCase(block + pos, text)) found = static_cast<int>(pos);
        pos += UnitLength(block + pos) + 1;
    }
    if (endOut) *endOut = static_cast<int>(pos);
    return found;
}

// Takes over `block`, which must come from AllocZeroed, and returns the block to use from now on.
// An empty text, one already present or a failed allocation returns the old block unchanged.
template <typename C>
C* AddMulti(C* block, const C* text) {
    if (!text || !text[0]) return block;
    int end = 0;
    if (block && FindMulti<C>(block, text, &end) >= 0) return block;
    if (!block) end = 0;
    size_t length = UnitLength(text);
    // Two extra units, one to end the new text and one to close the list. Adding "ef" to "ab",
    // "cd" takes 6 + 2 + 2 = 10 units, and the zeroed allocation supplies both terminators.
    size_t units = static_cast<size_t>(end) + length + 2;
    C* grown = static_cast<C*>(AllocZeroed(units * sizeof(C)));
    if (!grown) return block;
    if (block && end) std::memcpy(grown, block, static_cast<size_t>(end) * sizeof(C));
    std::memcpy(grown + end, text, length * sizeof(C));
    FreeBlock(block);
    return grown;
}

// Writes no terminator; the caller uses the returned count. The output is never longer than the
// source, so a target of the source's length is enough. Other backslash pairs are copied as they
// stand, and looking one unit ahead stops at the terminator at the latest.
template <typename C>
int Unescape(const C* source, C* target) {
    if (!source || !target) return 0;
    int written = 0;
    for (size_t i = 0; source[i]; ++i) {
        if (source[i] == '\\' && source[i + 1] == 'n') {
            target[written++] = 10;
            ++i;
        } else if (source[i] == '\\' && source[i + 1] == 'r') {
            target[written++] = 13;
            ++i;
        } else {
            target[written++] = source[i];
        }
    }
    return written;
}

}  // namespace

int FindInMultiString(const char16_t* block, const char16_t* text, int* endOut) {
    return FindMulti(block, text, endOut);
}
int FindInMultiString(const wchar_t* block, const wchar_t* text, int* endOut) {
    return FindMulti(block, text, endOut);
}
char16_t* AddToMultiString(char16_t* block, const char16_t* text) { return AddMulti(block, text); }
wchar_t* AddToMultiString(wchar_t* block, const wchar_t* text) { return AddMulti(block, text); }
int UnescapeLineBreaks(const char16_t* source, char16_t* target) { return Unescape(source, target); }
int UnescapeLineBreaks(const wchar_t* source, wchar_t* target) { return Unescape(source, target); }

char* HexDump(const void* bytes, int count) {
    if (count <= 0 || !bytes) return nullptr;
    // Three characters per byte plus the terminator: 0A FF becomes "0A FF " with its trailing
    // space, in 7 bytes. The caller releases the text with FreeBlock.
    char* text = static_cast<char*>(AllocZeroed(static_cast<size_t>(count) * 3 + 1));
    if (!text) return nullptr;
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    // The size of 4 makes room for the terminator, which the next turn overwrites.
    for (int i = 0; i < count; ++i) std::snprintf(text + i * 3, 4, "%02X ", b[i]);
    return text;
}

// The target needs 32 bytes, and the result is the text's length. Each division by 1024 moves up
// one unit: 1536 gives "1.50K" and 1572864 gives "1.50M". T is the last unit, so larger values
// just get more digits.
int FormatSize(char* target, uint64_t bytes) {
    if (!target) return 0;
    if (bytes == 0) {
        std::strcpy(target, "0");
        return 1;
    }
    if (bytes < 1024 || bytes >= (1ull << 63))
        return std::snprintf(target, 32, "%llu", static_cast<unsigned long long>(bytes));
    float value = static_cast<float>(bytes) / 1024.0f;
    if (value < 1024.0f) return std::snprintf(target, 32, "%.2fK", value);
    value /= 1024.0f;
    if (value < 1024.0f) return std::snprintf(target, 32, "%.2fM", value);
    value /= 1024.0f;
    if (value < 1024.0f) return std::snprintf(target, 32, "%.2fG", value);
    value /= 1024.0f;
    return std::snprintf(target, 32, "%.2fT", value);
}

const char* FormatSizeText(uint64_t bytes) {
    char* target = GetScratch(64);
    if (!target) return "";
    FormatSize(target, bytes);
    return target;
}

// Builds both sizes in one buffer, because two calls of FormatSizeText would return the same
// scratch memory. 96 bytes hold two texts of at most 32 and the separator.
const char* FormatSizePair(uint64_t done, uint64_t total) {
    char* target = GetScratch(96);
    if (!target) return "";
    int n = FormatSize(target, done);
    std::memcpy(target + n, " / ", 3);
    // Starts right after the separator and brings the terminator that the memcpy did not write.
    FormatSize(target + n + 3, total);
    return target;
}

// Two digits per part, read from the right: 705 gives "7.05" and 123456 gives "12.34.56". The
// target needs 32 bytes.
int FormatVersion(char* target, int number) {
    if (!target) return 0;
    if (number < 10000) return std::snprintf(target, 32, "%i.%02i", number / 100, number % 100);
    return std::snprintf(target, 32, "%i.%02i.%02i", number / 10000, (number % 10000) / 100, number % 100);
}

const char* FormatVersionText(int number) {
    char* target = GetScratch(64);
    if (!target) return "";
    FormatVersion(target, number);
    return target;
}

std::wstring WidenLatin1(const char* text) {
    std::wstring wide;
    for (const char* p = text; p && *p; ++p) wide.push_back(wchar_t(static_cast<unsigned char>(*p)));
    return wide;
}

const char* FormatDuration(double seconds) {
    char* target = GetScratch(64);
    if (!target) return "";
    if (!(seconds > 0)) seconds = 0;  // negative and NaN
    // Limiting the value before the cast matters, as converting a double beyond the range of int
    // is undefined. The largest output is "24:00:00"; fractions are cut, so 3725.9 gives
    // "01:02:05".
    if (seconds > 86400) seconds = 86400;
    int s = static_cast<int>(seconds);
    std::snprintf(target, 64, "%02d:%02d:%02d", (s / 3600) % 256, (s / 60) % 60, s % 60);
    return target;
}

// An empty text gives null just as a failed allocation does. The caller releases the copy with
// FreeBlock.
char* DuplicateText(const char* text) {
    if (!text || !text[0]) return nullptr;
    size_t n = std::strlen(text);
    char* copy = static_cast<char*>(AllocZeroed(n + 1));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// ---- Numbers and bits -------------------------------------------------------------------------

uint64_t DivRoundUp64(uint64_t value, uint64_t divisor) { return DivCeil(value, divisor); }

// Bits count from the lowest of each byte: index 10 is mask 0x04 in byte 1. The index is not
// checked against the bitmap's size.
void SetBit(void* bitmap, uint64_t index) {
    static_cast<unsigned char*>(bitmap)[index / 8] |= static_cast<unsigned char>(1u << (index % 8));
}

bool TestBit(const void* bitmap, uint64_t index) {
    return (static_cast<const unsigned char*>(bitmap)[index / 8] >> (index % 8)) & 1;
}

// Sets single bits up to a byte boundary, then whole bytes, then the rest. For first 6 and count
// 12, it sets bits 6 and 7, fills byte 1, then sets bits 16 and 17.
void SetBitRun(void* bitmap, uint64_t first, uint64_t count) {
    unsigned char* b = static_cast<unsigned char*>(bitmap);
    uint64_t i = first;
    uint64_t end = first + count;
    while (i < end && (i % 8)) SetBit(b, i++);
    while (i + 8 <= end) {
        b[i / 8] = 0xFF;
        i += 8;
    }
    while (i < end) SetBit(b, i++);
}

// The length is in bytes. Full and empty bytes take a shortcut, which pays off in bitmaps with
// long runs.
uint64_t CountSetBits(const void* bytes, uint64_t length) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    uint64_t total = 0;
    for (uint64_t i = 0; i < length; ++i) {
        unsigned char v = b[i];
        if (v == 0xFF) { total += 8; continue; }
        if (v == 0) continue;
        while (v) {
            total += v & 1;
            v >>= 1;
        }
    }
    return total;
}

// The shift works on int, so 0x1234 gives 0x123412 before the cast keeps the low half, 0x3412.
uint16_t Swap16(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }

uint32_t Swap32(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// The sum modulo 256: FF and 02 give 01. A wrap of `sum` does no harm, as 2^32 is a multiple of
// 256.
uint8_t ByteSum(const void* bytes, size_t length) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) sum += b[i];
    return static_cast<uint8_t>(sum);
}

// ---- Locale and languages ---------------------------------------------------------------------

namespace {

// Converts ASCII letters only, so matching codes does not depend on the C locale.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares the first `n` characters without regard to case; a shorter text never matches.
bool PrefixNoCase(const char* text, const char* pattern, int n) {
    for (int i = 0; i < n; ++i) {
        if (!text[i] || Upper(text[i]) != Upper(pattern[i])) return false;
    }
    return true;
}

struct AbbrevRule {
    const char* pattern;
    int length;  // characters compared
    const char* code;
};

// The first match wins, so a short pattern must stand after any longer one it covers. Length 2
// takes in all variants of a language: "DES" matches "DE" and gives "DEU". Each code must have
// three characters, because GetSystemLanguageCode copies exactly that many.
const AbbrevRule kAbbrevRules[] = {
    {"AR", 2, "ARA"},  {"BGR", 3, "BGR"}, {"CHT", 3, "CHT"}, {"CHS", 3, "CHS"}, {"CSY", 3, "CSY"},
    {"DAN", 3, "DAN"}, {"DE", 2, "DEU"},  {"ELL", 3, "ELL"}, {"ENG", 3, "ENG"}, {"ES", 2, "ESN"},
    {"ETI", 3, "ETI"}, {"FR", 2, "FRA"},  {"HRB", 3, "HRV"}, {"HRV", 3, "HRV"}, {"HUN", 3, "HUN"},
    {"ITA", 3, "ITA"}, {"ITS", 3, "ITA"}, {"JPN", 3, "JPN"}, {"KOR", 3, "KOR"}, {"LTH", 3, "LTH"},
    {"LVI", 3, "LVI"}, {"NLB", 3, "NLD"}, {"NLD", 3, "NLD"}, {"PLK", 3, "PLK"}, {"PTB", 3, "PTG"},
    {"PTG", 3, "PTG"}, {"RUS", 3, "RUS"}, {"ROM", 3, "ROM"}, {"SKY", 3, "SKY"}, {"SLV", 3, "SLV"},
    {"SRB", 3, "SRB"}, {"SRL", 3, "SRB"}, {"SRN", 3, "SRB"}, {"SRS", 3, "SRB"}, {"THA", 3, "THA"},
    {"TRK", 3, "TRK"}, {"UKR", 3, "UKR"}, {"ZHH", 3, "CHT"}, {"ZHI", 3, "CHS"}, {"ZHM", 3, "CHT"},
};

struct CodeValue {
    const char* code;
    int value;
};

// Has a row for each code the rules above can yield, as kCharsets does. A new code needs a row in
// both tables, or its look-ups end in the fallback.
const CodeValue kLangIds[] = {
    {"ENG", 1033}, {"CHT", 1028}, {"CHS", 2052}, {"JPN", 1041}, {"KOR", 1042}, {"DEU", 1031},
    {"ESN", 3082}, {"FRA", 1036}, {"ITA", 1040}, {"PTG", 2070}, {"TRK", 1055}, {"THA", 1054},
    {"PLK", 1045}, {"RUS", 1049}, {"NLD", 1043}, {"DAN", 1030}, {"ARA", 1025}, {"LVI", 1062},
    {"ETI", 1061}, {"HUN", 1038}, {"CSY", 1029}, {"LTH", 1063}, {"HRV", 1050}, {"SRB", 3098},
    {"SLV", 1060}, {"ROM", 1048}, {"SKY", 1051}, {"BGR", 1026}, {"UKR", 1058}, {"ELL", 1032},
};

const CodeValue kCharsets[] = {
    {"ENG", 1},   {"DEU", 1},   {"ESN", 1},   {"FRA", 1},   {"ITA", 1},   {"PTG", 1},   {"NLD", 1},
    {"DAN", 1},   {"ETI", 1},   {"HUN", 1},   {"CHT", 136}, {"CHS", 134}, {"JPN", 128}, {"KOR", 129},
    {"TRK", 162}, {"THA", 222}, {"PLK", 238}, {"RUS", 204}, {"ARA", 178}, {"LVI", 238}, {"CSY", 238},
    {"LTH", 238}, {"HRV", 238}, {"SRB", 238}, {"SLV", 238}, {"ROM", 238}, {"SKY", 238}, {"BGR", 238},
    {"UKR", 238}, {"ELL", 161},
};

// Compares three characters, so a longer text such as "english" matches "ENG", while a shorter one
// gets the fallback.
int LookUpCode(const CodeValue* table, size_t n, const char* code, int fallback) {
    if (!code) return fallback;
    for (size_t i = 0; i < n; ++i)
        if (PrefixNoCase(code, table[i].code, 3)) return table[i].value;
    return fallback;
}

// A separate flag, so that a queried value of 0 also counts as known and is not queried again.
bool g_lcidKnown = false;
uint32_t g_lcid = 0;
bool g_codeKnown = false;
char g_code[4] = {0, 0, 0, 0};

}  // namespace

uint32_t GetSystemLcid() {
    if (!g_lcidKnown) {
        g_lcid = QuerySystemDefaultLcid();
        g_lcidKnown = true;
    }
    return g_lcid;
}

// Returns a constant that must not be freed. Null and unlisted abbreviations give "ENG"; "ENU"
// gets there this way, as no rule matches it.
const char* MapLocaleAbbreviation(const char* abbreviation) {
    if (abbreviation) {
        for (const AbbrevRule& rule : kAbbrevRules)
            if (PrefixNoCase(abbreviation, rule.pattern, rule.length)) return rule.code;
    }
    return "ENG";
}

const char* GetSystemLanguageCode() {
    if (!g_codeKnown) {
        char abbreviation[4] = {0, 0, 0, 0};
        // A failed query leaves an empty text, which maps to "ENG"; that result is kept for the
        // life of the process like any other.
        if (!QuerySystemLocaleAbbreviation(abbreviation)) abbreviation[0] = 0;
        abbreviation[3] = 0;
        std::memcpy(g_code, MapLocaleAbbreviation(abbreviation), 3);
        g_code[3] = 0;
        g_codeKnown = true;
    }
    return g_code;
}

int LanguageCodeToLangId(const char* code) {
    // The fallback 2057 differs from the 1033 listed for "ENG", so an unknown code does not give
    // the same result as "ENG".
    return LookUpCode(kLangIds, sizeof(kLangIds) / sizeof(kLangIds[0]), code, 2057);
}

int LanguageCodeToCharset(const char* code) {
    return LookUpCode(kCharsets, sizeof(kCharsets) / sizeof(kCharsets[0]), code, 1);
}

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}
