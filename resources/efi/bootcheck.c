/* Boot check program for cloned disks: an EFI application that the firmware starts from
 * \EFI\BOOT\BOOTX64.EFI of the EFI system partition. It writes a fixed line to the console and to
 * the debug console port of a virtual machine (0x402), then switches the machine off.
 * Built freestanding (no EFI development kit): the few firmware records it needs are below. */
#include <stdint.h>

#define EFIAPI __attribute__((ms_abi))

typedef uint64_t EfiStatus;
typedef void* EfiHandle;

typedef struct {
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t Crc32;
    uint32_t Reserved;
} EfiTableHeader;

typedef struct EfiTextOutput EfiTextOutput;
struct EfiTextOutput {
    EfiStatus(EFIAPI* Reset)(EfiTextOutput* self, uint8_t extended);
    EfiStatus(EFIAPI* OutputString)(EfiTextOutput* self, const uint16_t* text);
};

enum { kEfiResetShutdown = 2 };

typedef struct {
    EfiTableHeader Hdr;
    void* GetTime;
    void* SetTime;
    void* GetWakeupTime;
    void* SetWakeupTime;
    void* SetVirtualAddressMap;
    void* ConvertPointer;
    void* GetVariable;
    void* GetNextVariableName;
    void* SetVariable;
    void* GetNextHighMonotonicCount;
    void(EFIAPI* ResetSystem)(uint32_t type, EfiStatus status, uint64_t dataSize, void* data);
} EfiRuntimeServices;

typedef struct {
    EfiTableHeader Hdr;
    uint16_t* FirmwareVendor;
    uint32_t FirmwareRevision;
    EfiHandle ConsoleInHandle;
    void* ConIn;
    EfiHandle ConsoleOutHandle;
    EfiTextOutput* ConOut;
    EfiHandle StandardErrorHandle;
    EfiTextOutput* StdErr;
    EfiRuntimeServices* RuntimeServices;
    void* BootServices;
    uint64_t NumberOfTableEntries;
    void* ConfigurationTable;
} EfiSystemTable;

static const char kLine[] = "REPLIKON-EFI-BOOT-OK\r\n";

static void DebugPort(char c) { __asm__ volatile("outb %0, %1" : : "a"(c), "Nd"((uint16_t)0x402)); }

EfiStatus EFIAPI efi_main(EfiHandle image, EfiSystemTable* system) {
    uint16_t wide[sizeof kLine];
    unsigned i;
    (void)image;
    for (i = 0; i < sizeof kLine; ++i) {
        wide[i] = (uint16_t)(unsigned char)kLine[i];
        if (kLine[i]) DebugPort(kLine[i]);
    }
    if (system && system->ConOut) system->ConOut->OutputString(system->ConOut, wide);
    if (system && system->RuntimeServices)
        system->RuntimeServices->ResetSystem(kEfiResetShutdown, 0, 0, 0);
    for (;;) __asm__ volatile("hlt");
    return 0;
}
