// The clone report's text: labels of the user's language, the disks, the tables, each partition's
// figures, every unreadable range with what lay there, the verify result and the end message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clone/clone_report.h"
#include "clone/drive_stream.h"
#include "clone/fs_kind.h"
#include "common/msg_list.h"
#include "tests/lang_support.h"

namespace {

// The constructor reads the built table for `code` into `data` first and then hands those bytes to
// `list`. `data` stays a member so that the bytes live as long as the list loaded from them.
struct Language {
    clMsgList list;
    std::vector<unsigned char> data;
    explicit Language(const char* code) : data(ReadBuiltTable(code)) { list.Load(data.data(), unsigned(data.size())); }
    std::u16string Text(int number) {
        // A number the table lacks gives a null pointer, turned here into an empty string; the
        // tests below take an empty label as a missing one.
        const char16_t* t = list.GetText(number);
        return t ? std::u16string(t) : std::u16string();
    }
    std::string U(int number) { return Utf16ToUtf8(Text(number)); }
};

// Builds a report that the tests then change. The disk is 1 GiB whatever the sector size, and the
// partition keeps its place in bytes: 512-byte sectors give 2 097 152 sectors and a partition at
// 2048 + 24576, 4096-byte sectors 262 144 and 256 + 3072.
CloneReport BaseReport(uint32_t sectorSize) {
    CloneReport r;
    r.Version = "1.06.14";
    r.Year = 2027, r.Month = 1, r.Day = 4, r.Hour = 5, r.Minute = 7, r.Second = 9;
    r.Source.Model = "SRC DISK";
    r.Source.Serial = "S123";
    r.Source.SectorSize = sectorSize;
    r.Source.Sectors = (uint64_t(1) << 30) / sectorSize;
    r.Source.Bay = 'A';
    r.Source.TableStyle = "MBR";
    r.Source.Table = {{1, 2048 * 512 / sectorSize, 24576 * 512 / sectorSize, "06"}};
    // The copy takes over the sector size and the table, so it has to come after the source is
    // filled in.
    r.Target = r.Source;
    r.Target.Model = "TGT DISK";
    r.Target.Serial = "T9";
    r.Target.Bay = 'B';
    r.Target.Sectors *= 2;
    ReportPartition p;
    p.Ordinal = 1;
    p.FsKind = fsFat16;
    p.UsedBytes = 5000000;
    p.PlannedBytes = 24576ull * 512;
    p.ReadBytes = 5000000;
    // Differs from ReadBytes so that the two lines can be told apart. 5 100 000 bytes in 2.0 s are
    // 2 550 000 a second, expected as 2.5 MB/s, so a megabyte is a million bytes here; in units of
    // 1 048 576 it would be 2.4.
    p.WrittenBytes = 5100000;
    p.Seconds = 2.0;
    r.Partitions.push_back(p);
    return r;
}

// setUp and absent may be null; expect is called without a check and must be set. setUp runs
// before the other two, which therefore see the changed report.
struct FormatCase {
    const char* name;
    const char* language;
    uint32_t sectorSize;
    std::function<void(CloneReport&, Language&)> setUp;
    // Lines (or parts of lines) the text must hold, made from the report and the table.
    std::function<std::vector<std::string>(const CloneReport&, Language&)> expect;
    std::function<std::vector<std::string>(const CloneReport&, Language&)> absent;
};

// Puts a space before each group of three digits counted from the right: 5000000 has seven digits,
// so spaces come at i = 1 and i = 4, giving 5 000 000. The test on i keeps 100000 from starting
// with a space.
std::string Grouped(uint64_t n) {
    std::string d = std::to_string(n), g;
    for (size_t i = 0; i < d.size(); ++i) {
        if (i && (d.size() - i) % 3 == 0) g += ' ';
        g += d[i];
    }
    return g;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in FormatCase's namespace;
// failures then show the case's name instead of its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ReportFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ReportFormat, HoldsWhatHappened) {
    const FormatCase& c = GetParam();
    Language lang(c.language);
    // Stops here without a table: searching for an empty string always succeeds, so empty labels
    // would make the checks below pass for nothing.
    ASSERT_FALSE(lang.Text(kMsgReportTitle).empty()) << "table " << c.language << " built";
    CloneReport r = BaseReport(c.sectorSize);
    r.EndMessage = lang.Text(kMsgCloneComplete);
    if (c.setUp) c.setUp(r, lang);
    const std::string text = FormatCloneReport(r, [&](int n) { return lang.Text(n); });
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF") << "UTF-8 with its mark";
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "lines end with CR LF";
    // Always: version, both disks, the tables, the partition's figures, the result.
    std::vector<std::string> always = {
        lang.U(kMsgReportTitle) + " - 2027-01-04 05:07:09",
        lang.U(kMsgReportVersion) + ": 1.06.14",
        lang.U(kMsgReportSourceDisk),
        lang.U(kMsgReportTargetDisk),
        lang.U(kMsgReportModel) + ": SRC DISK",
        lang.U(kMsgReportModel) + ": TGT DISK",
        lang.U(kMsgReportSectorSize) + ": " + std::to_string(c.sectorSize),
        lang.U(kMsgReportSize) + ": " + Grouped(r.Source.Sectors * c.sectorSize),
        lang.U(kMsgReportSize) + ": " + Grouped(r.Target.Sectors * c.sectorSize),
        lang.U(kMsgReportBay) + ": A",
        lang.U(kMsgReportBay) + ": B",
        lang.U(kMsgReportTable) + ": MBR",
        "1: 06  " + std::to_string(r.Source.Table[0].Start) + " + " + std::to_string(r.Source.Table[0].Sectors),
        lang.U(kMsgReportPartition) + " 1",
        lang.U(kMsgReportUsed) + ": " + Grouped(r.Partitions[0].UsedBytes),
        lang.U(kMsgReportPlannedSize) + ": " + Grouped(r.Partitions[0].PlannedBytes),
        lang.U(kMsgRead) + " " + Grouped(r.Partitions[0].ReadBytes),
        lang.U(kMsgWrite) + " " + Grouped(r.Partitions[0].WrittenBytes),
        lang.U(kMsgReportResult) + ":",
    };
    // This label is a pattern holding %s, which the report fills with the serial. Without the %s,
    // find would answer npos and replace would throw.
    std::string serial = lang.U(kMsgDiskSerial);
    serial.replace(serial.find("%s"), 2, "T9");
    always.push_back(serial);
    std::u16string end = r.EndMessage;
    // Later lines of the end message are indented by two spaces as well. Two characters become
    // four, so the search resumes at + 4, behind the inserted spaces; resuming at `at` would find
    // the same CR LF for ever.
    for (size_t at = end.find(u"\r\n"); at != std::u16string::npos; at = end.find(u"\r\n", at + 4))
        end.replace(at, 2, u"\r\n  ");
    always.push_back("  " + Utf16ToUtf8(end) + "\r\n");
    for (const std::string& s : always) EXPECT_NE(text.find(s), std::string::npos) << "missing: " << s << "\n" << text;
    for (const std::string& s : c.expect(r, lang))
        EXPECT_NE(text.find(s), std::string::npos) << "missing: " << s << "\n" << text;
    if (c.absent)
        for (const std::string& s : c.absent(r, lang))
            EXPECT_EQ(text.find(s), std::string::npos) << "unexpected: " << s << "\n" << text;
}

ReportBadRange Bad(uint64_t first, uint64_t count, int what, std::vector<std::wstring> files = {}) {
    ReportBadRange b;
    b.First = first;
    b.Count = count;
    b.What = what;
    b.Files = std::move(files);
    return b;
}

const FormatCase kFormatCases[] = {
    {"Success", "ENG", 512, nullptr,
     [](const CloneReport&, Language& l) {
         // 5 100 000 bytes written in 2 s.
         return std::vector<std::string>{l.U(kMsgReportTime) + ": 0:00:02", l.U(kMsgReportSpeed) + ": 2.5 MB/s",
                                         l.U(kMsgReportUnreadable) + ": " + l.U(kMsgReportNone),
                                         l.U(kMsgReportVerify) + ": " + l.U(kMsgReportNotVerified),
                                         l.U(kMsgReportCopyPath) + ": " + l.U(kMsgReportThroughComputer)};
     },
     [](const CloneReport&, Language& l) { return std::vector<std::string>{l.U(kMsgReportHealth)}; }},
    {"CancelInTheDock", "ENG", 512,
     [](CloneReport& r, Language& l) {
         r.InDock = true;
         r.EndMessage = l.Text(kMsgTargetIncomplete);
         // Without elapsed time there is nothing to divide by, so the speed is expected as a dash.
         r.Partitions[0].Seconds = 0;
     },
     [](const CloneReport&, Language& l) {
         return std::vector<std::string>{l.U(kMsgReportCopyPath) + ": " + l.U(kMsgReportInDock),
                                         l.U(kMsgReportTime) + ": 0:00:00", l.U(kMsgReportSpeed) + ": -"};
     },
     nullptr},
    {"ReadFailure", "DEU", 512, [](CloneReport& r, Language& l) { r.EndMessage = l.Text(kMsgReadFailed); },
     [](const CloneReport&, Language& l) {
         return std::vector<std::string>{l.U(kMsgReportVerify) + ": " + l.U(kMsgReportNotVerified)};
     },
     nullptr},
    {"FilesFreeSpaceMetadataAndSectorCopy", "ENG", 512,
     [](CloneReport& r, Language& l) {
         r.EndMessage = l.Text(kMsgCloneCompleteBadSectors);
         // These ranges are not sorted by sector. The expected text has 4100 right after the
         // heading although 2049 is lower, so the report must keep the order given.
         r.Partitions[0].Unreadable = {Bad(4100, 4, kBadInFiles, {L"\\DIR\\LARGE.BIN", L"\\DIR\\NEXT.TXT"}),
                                       Bad(2049, 1, kBadMetadata), Bad(9000, 8, kBadFreeSpace)};
         // For a partition copied by sectors the file system's name is followed by the sector copy
         // label, and its unreadable range carries the same label instead of files.
         ReportPartition raw;
         raw.Ordinal = 2;
         raw.FsKind = fsExFat;
         raw.SectorCopy = true;
         raw.Unreadable = {Bad(36900, 2, kBadNotInterpreted)};
         r.Partitions.push_back(raw);
     },
     [](const CloneReport&, Language& l) {
         return std::vector<std::string>{
             l.U(kMsgReportUnreadable) + ":\r\n    4100, 4:\r\n      \\DIR\\LARGE.BIN\r\n      \\DIR\\NEXT.TXT\r\n",
             "    2049, 1: " + l.U(kMsgReportMetadata) + "\r\n", "    9000, 8: " + l.U(kMsgReportFreeSpace) + "\r\n",
             l.U(kMsgReportPartition) + " 2", "exFAT (" + l.U(kMsgReportSectorCopy) + ")",
             "    36900, 2: " + l.U(kMsgReportSectorCopy) + "\r\n"};
     },
     nullptr},
    {"FourKSectorsInRussian", "RUS", 4096,
     [](CloneReport& r, Language& l) {
         r.Partitions[0].FsKind = fsNtfs;
         r.Partitions[0].Unreadable = {Bad(300, 1, kBadInFiles, {L"\\Документы\\отчёт.doc"})};
     },
     [](const CloneReport&, Language& l) {
         return std::vector<std::string>{"    300, 1:\r\n      \\Документы\\отчёт.doc\r\n", "NTFS"};
     },
     nullptr},
    {"VerifyAndHealthFromTheWindow", "JPN", 512,
     [](CloneReport& r, Language& l) {
         r.Verify.Status = kVerifyFailed;
         r.Verify.Text = u"partition 1: \\A.TXT differs";
         r.Source.Health = {u"197 pending: 8", u"5 reallocated: 0"};
     },
     [](const CloneReport&, Language& l) {
         return std::vector<std::string>{l.U(kMsgReportVerify) + ": partition 1: \\A.TXT differs",
                                         "  " + l.U(kMsgReportHealth) + ":\r\n    197 pending: 8\r\n    5 reallocated: 0\r\n"};
     },
     [](const CloneReport&, Language& l) { return std::vector<std::string>{l.U(kMsgReportNotVerified)}; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReportFormat, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// The label numbers must run without a gap from the first to the last: an unused number between
// them would count as a missing label in every table.
TEST(ReportFormat, EveryLabelIsInEveryTable) {
    for (const ShippedTable& t : ShippedTables()) {
        Language lang(t.code);
        for (int n = kMsgReportTitle; n <= kMsgReportOpenLast; ++n)
            EXPECT_FALSE(lang.Text(n).empty()) << t.code << " " << n;
    }
}

TEST(ReportFileName, FromTheStartTimeOnly) {
    CloneReport r = BaseReport(512);
    EXPECT_EQ(ReportFileName(r), "Replikon-20270104-050709.txt");
    r.Year = 123456, r.Month = 77, r.Day = -3;  // out of range: the name keeps its shape
    const std::string name = ReportFileName(r);
    EXPECT_EQ(name.size(), std::string("Replikon-YYYYMMDD-HHMMSS.txt").size());
    EXPECT_EQ(name.find_first_of("/\\:"), std::string::npos);
}

TEST(ReportText, Utf8OfPathsOutsideTheBasicPlane) {
    EXPECT_EQ(WideToUtf8(L"a\u00e9\u4e2d"), "a\xC3\xA9\xE4\xB8\xAD");
    EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD") << "a lone surrogate";
}

// The read stream puts every unreadable sector down to the file being read, or to the file
// system's structures; neighbouring sectors of one owner form one span.
TEST(UnreadableSpans, NamedByTheFileBeingRead) {
    clCustomDriveRead read;
    // NoteUnreadable counts from the start of the data area, while the spans add DataSector:
    // sector 5 is stored as 5 + 100 = 105. NoteUnreadableSpan takes its number as it is, so 3
    // stays 3.
    read.Layout.DataSector = 100;
    const wchar_t* a = L"\\A.BIN";
    std::wstring b = L"\\B.BIN";
    read.CurrentFile = a;
    read.NoteUnreadable(5);
    read.NoteUnreadable(6);
    // CurrentFile is a bare pointer, so `b` must stay alive and unchanged while it is set.
    read.CurrentFile = b.c_str();
    read.NoteUnreadable(7);
    read.CurrentFile = nullptr;
    read.NoteUnreadable(8);
    read.NoteUnreadableSpan(3);  // a FAT sector
    // The spans are 105 to 106 for A, 107 for B, then 108 and 3 without a file. The last two share
    // an owner but are not neighbours.
    ASSERT_EQ(read.UnreadableSpans.size(), 4u);
    EXPECT_EQ(read.UnreadableSpans[0].First, 105u);
    EXPECT_EQ(read.UnreadableSpans[0].Count, 2u);
    EXPECT_EQ(read.UnreadableFiles[size_t(read.UnreadableSpans[0].File)], L"\\A.BIN");
    EXPECT_EQ(read.UnreadableFiles[size_t(read.UnreadableSpans[1].File)], L"\\B.BIN");
    EXPECT_EQ(read.UnreadableSpans[2].File, -1);
    EXPECT_EQ(read.UnreadableSpans[2].First, 108u);
    EXPECT_EQ(read.UnreadableSpans[3].First, 3u);
    EXPECT_EQ(read.UnreadableSpans[3].File, -1);
    // The kept ranges of the data area stay as they were.
    ASSERT_EQ(read.UnreadableRanges.size(), 1u);
    // Sectors 5 to 8 form one range, in data area numbers, because owners play no part here;
    // sector 3 does not appear.
    EXPECT_EQ(read.UnreadableRanges[0], std::make_pair(uint64_t(5), uint64_t(4)));
}

// The spans are bounded on their own: files that alternate sector by sector fill them while the
// clone's own ranges stay one, and the clone goes on as before (no sector counts as unreadable
// that was read).
TEST(UnreadableSpans, BoundedWithoutTouchingTheClonesRanges) {
    clCustomDriveRead read;
    const std::wstring a = L"\\A", b = L"\\B";
    for (uint64_t s = 0; s < 70000; ++s) {
        read.CurrentFile = (s & 1) ? b.c_str() : a.c_str();
        read.NoteUnreadable(s);
    }
    // Every change of file keeps a path; their bound comes first.
    EXPECT_EQ(read.UnreadableFiles.size(), 4096u);
    // Neighbouring sectors have different owners, so each one would start a span. The list stops
    // at 4096 and the flag records that it was cut.
    EXPECT_EQ(read.UnreadableSpans.size(), 4096u);
    EXPECT_TRUE(read.UnreadableSpansCut);
    ASSERT_EQ(read.UnreadableRanges.size(), 1u);
    EXPECT_EQ(read.UnreadableRanges[0].second, 70000u);
    EXPECT_FALSE(read.UnreadableOverflow);
    // 70000 is the first sector after the range 0 to 69999. The cut span list must not make it
    // count as unreadable.
    EXPECT_FALSE(read.WasUnreadable(70000, 10));
}

}  // namespace
