// Numbers of the texts in the message tables of both programs, and the resource numbers of the tables.
// Shared by the code and the resource scripts; the scripts see only the #define lines.
#ifndef KVEX_MESSAGE_NUMBERS_H
#define KVEX_MESSAGE_NUMBERS_H

// Resource numbers of the message tables, one per language code (the same in both programs).
#define IDR_LANG_ENG 21000
#define IDR_LANG_CHT 21001
#define IDR_LANG_CHS 21002
#define IDR_LANG_JPN 21003
#define IDR_LANG_KOR 21004
#define IDR_LANG_FRA 21005
#define IDR_LANG_DEU 21006
#define IDR_LANG_ESN 21007
#define IDR_LANG_ITA 21008
#define IDR_LANG_PTG 21009
#define IDR_LANG_TRK 21010
#define IDR_LANG_PLK 21011
#define IDR_LANG_THA 21012
#define IDR_LANG_RUS 21013
#define IDR_LANG_NLD 21014
#define IDR_LANG_ARA 21015
#define IDR_LANG_DAN 21016
#define IDR_LANG_LVI 21017
#define IDR_LANG_ETI 21018
#define IDR_LANG_HUN 21019
#define IDR_LANG_CSY 21020
#define IDR_LANG_LTH 21021
#define IDR_LANG_HRV 21022
#define IDR_LANG_SRB 21023
#define IDR_LANG_SLV 21024
#define IDR_LANG_ROM 21025
#define IDR_LANG_SKY 21026
#define IDR_LANG_BGR 21027
#define IDR_LANG_UKR 21028
#define IDR_LANG_ELL 21029

#ifndef RC_INVOKED

// Texts of the main program: X(name, number). Every shipped table carries exactly these numbers.
#define KVEX_MAIN_MESSAGES(X)                  \
    X(kMsgLanguageName, 20001)                 \
    X(kMsgYes, 20002)                          \
    X(kMsgNo, 20003)                           \
    X(kMsgOk, 20004)                           \
    X(kMsgCancel, 20005)                       \
    X(kMsgClose, 20006)                        \
    X(kMsgSelectLanguage, 20007)               \
    X(kMsgInitFailed, 20010)                   \
    X(kMsgNoMemory, 20011)                     \
    X(kMsgOsNotSupported, 20012)               \
    X(kMsgAboutWarning, 20021)                 \
    X(kMsgVisitUs, 20022)                      \
    X(kMsgRights, 20023)                       \
    X(kMsgAddress, 20024)                      \
    X(kMsgAbout, 20025)                        \
    X(kMsgHelp, 20026)                         \
    X(kMsgSetup, 20027)                        \
    X(kMsgShow, 20030)                         \
    X(kMsgExit, 20031)                         \
    X(kMsgMinimized, 20032)                    \
    X(kMsgAutorun, 20033)                      \
    X(kMsgStart, 20050)                        \
    X(kMsgReadFailed, 20051)                   \
    X(kMsgWriteFailed, 20052)                  \
    X(kMsgChange, 20054)                       \
    X(kMsgCloneComplete, 20055)                \
    X(kMsgCloneCompleteBadSectors, 20056)      \
    X(kMsgAskStartClone, 20057)                \
    X(kMsgAskCancelClone, 20058)               \
    X(kMsgTotalTime, 20061)                    \
    X(kMsgTimeElapse, 20062)                   \
    X(kMsgRead, 20063)                         \
    X(kMsgWrite, 20064)                        \
    X(kMsgCloneExternal, 20066)                \
    X(kMsgBayTestRestoreFailed, 20067)         \
    X(kMsgBeyondPartitionTable, 20070)         \
    X(kMsgGptTypeEfiSystem, 20080)             \
    X(kMsgGptTypeReserved, 20081)              \
    X(kMsgGptTypeBasicData, 20082)             \
    X(kMsgGptTypeRecovery, 20083)              \
    X(kMsgGptTypeLinux, 20084)                 \
    X(kMsgGptFromBackup, 20085)                \
    X(kMsgTargetTooSmall, 20090)               \
    X(kMsgUseWholeTargetDisk, 20091)           \
    X(kMsgPlannedSizes, 20092)                 \
    X(kMsgCloneCompleteDamaged, 20093)         \
    X(kMsgDamagedNeedsFullSize, 20094)         \
    X(kMsgTargetIncomplete, 20100)             \
    X(kMsgTrayProgress, 20101)                 \
    X(kMsgDiskSerial, 20102)                   \
    X(kMsgTargetWillBeErased, 20103)           \
    X(kMsgTargetHoldsVolumes, 20104)           \
    X(kMsgTargetIsEmpty, 20105)                \
    X(kMsgNoVolumeLabel, 20106)                \
    X(kMsgProgramFault, 20110)                 \
    X(kMsgCloneVerified, 20120)                \
    X(kMsgVerifyCopy, 20121)                   \
    X(kMsgVerifyFileDiffers, 20122)            \
    X(kMsgVerifySectorDiffers, 20123)          \
    X(kMsgVerifyBootDiffers, 20124)            \
    X(kMsgVerifyTableDiffers, 20125)           \
    X(kMsgVerifyCancelled, 20126)              \
    X(kMsgVerifyReadFailed, 20127)             \
    X(kMsgVerifying, 20128)                    \
    X(kMsgVerifiedLine, 20129)                 \
    X(kMsgReportTitle, 20130)                  \
    X(kMsgReportVersion, 20131)                \
    X(kMsgReportSourceDisk, 20132)             \
    X(kMsgReportTargetDisk, 20133)             \
    X(kMsgReportModel, 20134)                  \
    X(kMsgReportSize, 20135)                   \
    X(kMsgReportSectorSize, 20136)             \
    X(kMsgReportBay, 20137)                    \
    X(kMsgReportCopyPath, 20138)               \
    X(kMsgReportThroughComputer, 20139)        \
    X(kMsgReportInDock, 20140)                 \
    X(kMsgReportTable, 20141)                  \
    X(kMsgReportPartition, 20142)              \
    X(kMsgReportFileSystem, 20143)             \
    X(kMsgReportUsed, 20144)                   \
    X(kMsgReportPlannedSize, 20145)            \
    X(kMsgReportTime, 20146)                   \
    X(kMsgReportSpeed, 20147)                  \
    X(kMsgReportUnreadable, 20148)             \
    X(kMsgReportFreeSpace, 20149)              \
    X(kMsgReportMetadata, 20150)               \
    X(kMsgReportSectorCopy, 20151)             \
    X(kMsgReportHealth, 20152)                 \
    X(kMsgReportVerify, 20153)                 \
    X(kMsgReportNotVerified, 20154)            \
    X(kMsgReportResult, 20155)                 \
    X(kMsgReportNone, 20156)                   \
    X(kMsgReportOpen, 20157)                   \
    X(kMsgReportOpenLast, 20158)               \
    X(kMsgHealthMark, 20160)                   \
    X(kMsgHealthUnfitMark, 20161)              \
    X(kMsgSourcePendingSectors, 20162)         \
    X(kMsgSourceFailing, 20163)                \
    X(kMsgTargetUnfit, 20164)                  \
    X(kMsgHealthNumbers, 20165)                \
    X(kMsgHealthGood, 20166)                   \
    X(kMsgHealthFailing, 20167)                \
    X(kMsgHealthNotReported, 20168)            \
    X(kMsgUnusedSpace, 20170)                  \
    X(kMsgDynamicPartition, 20171)             \
    X(kMsgDiskNumber, 20172)                   \
    X(kMsgBytesPair, 20173)                    \
    X(kMsgBannerSlogan, 20174)                 \
    X(kMsgConnectDock, 20175)

// Texts of the uninstaller (its own tables, numbered apart from the main program's).
#define KVEX_UNINSTALL_MESSAGES(X)             \
    X(kUnMsgLanguageName, 20001)               \
    X(kUnMsgYes, 20002)                        \
    X(kUnMsgNo, 20003)                         \
    X(kUnMsgOk, 20004)                         \
    X(kUnMsgCancel, 20005)                     \
    X(kUnMsgInitFailed, 20010)                 \
    X(kUnMsgAllocFailed, 20011)                \
    X(kUnMsgDone, 20023)                       \
    X(kUnMsgUninstalling, 20024)               \
    X(kUnMsgCompleted, 20025)                  \
    X(kUnMsgRebootNow, 20027)                  \
    X(kUnMsgRebootLater, 20028)                \
    X(kUnMsgTitle, 20030)                      \
    X(kUnMsgQuestion, 20031)                   \
    X(kUnMsgProgramFault, 20032)

#define KVEX_MESSAGE_ENUMERATOR(name, number) name = number,
// The enum has no name, so its enumerators land in the global scope and convert to int without a
// cast. A repeated name stops the build, but a repeated number compiles silently, so a new entry
// has to be checked against the list by hand.
enum : int { KVEX_MAIN_MESSAGES(KVEX_MESSAGE_ENUMERATOR) };
// The different prefix keeps these names apart from the main program's, while the numbers overlap:
// 20025 is kMsgAbout there and kUnMsgCompleted here. A number therefore has a meaning only
// together with the table of its own program.
enum : int { KVEX_UNINSTALL_MESSAGES(KVEX_MESSAGE_ENUMERATOR) };
#undef KVEX_MESSAGE_ENUMERATOR

#endif  // RC_INVOKED

#endif  // KVEX_MESSAGE_NUMBERS_H
