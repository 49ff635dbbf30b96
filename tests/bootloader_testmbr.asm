; Stand-in boot code of a source disk for the boot test: reports through QEMU's debug console
; (port 0xE9) and ends the machine through the debug-exit device (port 0xF4).
        bits    16
        org     0x7C00
        xor     ax, ax
        mov     ds, ax
        mov     si, text
        jmp     report
%include "bootloader_testreport.inc"
text:   db      'REPLIKON-SOURCE-BOOT-CODE', 13, 10, 0
        times   440 - ($ - $$) db 0x90
