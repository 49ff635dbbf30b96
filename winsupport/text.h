// Memory, scratch buffers, the line splitter for text tables, small text/number/bit helpers,
// user-interface formatting and the language-code mappings. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Allocation -------------------------------------------------------------------------------

// A zeroed block of `size` bytes; null for size 0 or when memory is exhausted.
void* AllocZeroed(size_t size);
// Frees a block from AllocZeroed; accepts null.
void FreeBlock(void* block);

// ---- Scratch buffers (process-wide, main thread only) -----------------------------------------
// Each returns its buffer zeroed over `size` bytes; a buffer smaller than `size` is replaced by one of
// ((size / 256) + 1) * 256 bytes. A result stays valid only until the next request for that buffer.

char* GetScratch(size_t size);
// Null for size 0. The size is in bytes.
wchar_t* GetWideScratch(size_t size);
// Current capacity in bytes of each buffer (0 before the first request).
size_t GetScratchCapacity();
size_t GetWideScratchCapacity();

// ---- Pointer array ----------------------------------------------------------------------------

struct PointerArray {
    int capacity = 0;   // entries
    int count = 0;
    void** entries = nullptr;

    // Appends; grows by 8 entries at a time. The new index, or -1 when memory is exhausted.
    int Push(void* pointer);
};
// Frees the entry block (not what the entries point to) and empties the array.
void ClearPointerArray(PointerArray* array);

// ---- Text buffer ------------------------------------------------------------------------------

// One line of a split table: its first unit and its length in units (bytes for narrow text,
// 16-bit units for wide text).
struct TextLine {
    const void* text;
    unsigned length;
};

class clTextBuffer {
public:
    clTextBuffer() = default;
    clTextBuffer(const clTextBuffer&) = delete;
    clTextBuffer& operator=(const clTextBuffer&) = delete;

    // Bytes of one entry of the line array; a derived class may widen the entry (the first
    // sizeof(TextLine) bytes stay a TextLine).
    virtual unsigned GetEntrySize() const { return sizeof(TextLine); }
    // Stores the entry when index < line count.
    virtual void SetLine(const void* text, unsigned length, unsigned index);
    virtual ~clTextBuffer();
    // The line's text, or null past the end.
    virtual const void* GetLine(unsigned index) const;

    // The data block, made at least `size` bytes (a smaller block is replaced by a new zeroed one);
    // null when memory is exhausted. The caller loads the raw text and sets the data size.
    void* ReserveData(unsigned size);
    void SetDataSize(unsigned size) { dataSize = size <= dataCapacity ? size : dataCapacity; }
    // Detects a UTF-16 byte-order mark, then splits the data into lines; line feeds, carriage returns
    // and end-of-file marks become zeros and empty lines vanish. False when the line array cannot be
    // allocated.
    bool Split();

    unsigned GetLineCount() const { return lineCount; }
    // Length in units of the line, 0 past the end.
    unsigned GetLineLength(unsigned index) const;
    // The entry of the line (GetEntrySize() bytes), or null past the end.
    void* GetEntry(unsigned index) const;

    void FreeLines();
    void FreeData();

    unsigned char* data = nullptr;
    unsigned dataCapacity = 0;
    unsigned dataSize = 0;
    unsigned char* lines = nullptr;
    unsigned linesCapacity = 0;   // bytes
    unsigned lineCount = 0;
    bool IsWide = false;
};

// ---- Text functions ---------------------------------------------------------------------------

// Length without trailing spaces; 0 for null or all spaces.
int TrimmedLength(const char* text);
// Copies `length` characters, each space as '_'. Writes no terminating zero.
void CopySpacesToUnderscores(char* target, const char* source, int length);
// `block` is a list of zero-terminated texts ended by an empty text. Offset (in characters) of the last
// text equal to `text` without regard to case, or -1; `endOut` (when given) receives the offset of the
// closing empty text. -1 for a null block or text.
int FindInMultiString(const char16_t* block, const char16_t* text, int* endOut);
int FindInMultiString(const wchar_t* block, const wchar_t* text, int* endOut);
// Returns the block with `text` appended (a new block from AllocZeroed; the old one is freed), or the
// block unchanged when text is null, already present or memory is exhausted. A null block is treated
// as an empty list.
char16_t* AddToMultiString(char16_t* block, const char16_t* text);
wchar_t* AddToMultiString(wchar_t* block, const wchar_t* text);
// Copies a zero-terminated wide text, turning "\n" into 10 and "\r" into 13. Returns the number of
// characters written; writes no terminating zero.
int UnescapeLineBreaks(const char16_t* source, char16_t* target);
int UnescapeLineBreaks(const wchar_t* source, wchar_t* target);
// Allocated text of "%02X " per byte; null for count <= 0.
char* HexDump(const void* bytes, int count);
// Human-readable size ("0", "1023", "1.00K", "1.50M", ...) into `target` (at least 32 bytes);
// returns the length.
int FormatSize(char* target, uint64_t bytes);
// FormatSize into the narrow scratch buffer.
const char* FormatSizeText(uint64_t bytes);
// "done / total" into the narrow scratch buffer.
const char* FormatSizePair(uint64_t done, uint64_t total);
// "9.56" below 10000, else "1.06.14"; into `target` (at least 32 bytes); returns the length.
int FormatVersion(char* target, int number);
const char* FormatVersionText(int number);
// "hh:mm:ss" of the seconds (negative as 0, capped at one day) in the narrow scratch buffer.
const char* FormatDuration(double seconds);
// Allocated copy; null for null or empty text.
char* DuplicateText(const char* text);
// Allocated copy of a wide text in the system code page (UTF-8 in the native build); null on failure.
char* WideToAnsi(const wchar_t* text);
// The text with every byte taken as a Latin-1 character; empty for null.
std::wstring WidenLatin1(const char* text);
// Appends the UTF-8 bytes of one code point.
void AppendUtf8(std::string& out, uint32_t codePoint);

// ---- Numbers and bits -------------------------------------------------------------------------

uint64_t DivRoundUp64(uint64_t value, uint64_t divisor);
void SetBit(void* bitmap, uint64_t index);
bool TestBit(const void* bitmap, uint64_t index);
void SetBitRun(void* bitmap, uint64_t first, uint64_t count);
uint64_t CountSetBits(const void* bytes, uint64_t length);
uint16_t Swap16(uint16_t value);
uint32_t Swap32(uint32_t value);
uint8_t ByteSum(const void* bytes, size_t length);

// ---- Locale and languages ---------------------------------------------------------------------

// The system default locale identifier, asked once and kept.
uint32_t GetSystemLcid();
// Three-letter language code of a locale abbreviation ("ENU" -> "ENG", "DES" -> "DEU").
const char* MapLocaleAbbreviation(const char* abbreviation);
// The three-letter code of the system's default locale, worked out once and kept.
const char* GetSystemLanguageCode();
// Windows language identifier of a three-letter code (case-insensitive); 2057 for any other code.
int LanguageCodeToLangId(const char* code);
// Font character set of a three-letter code (case-insensitive); 1 for any other code.
int LanguageCodeToCharset(const char* code);
