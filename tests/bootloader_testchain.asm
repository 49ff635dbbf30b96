; Stand-in boot code of a source disk whose active partition moves on the clone: reads the first
; sector of the active partition named by the table it was started with (the target's) through
; the extended disk read, reports the text at its start through QEMU's debug console (port 0xE9)
; and ends the machine through the debug-exit device (port 0xF4).
        bits    16
        org     0x7C00
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, 0x7C00
        mov     si, 0x7C00 + 446
        mov     cx, 4
find:   cmp     byte [si], 0x80
        je      found
        add     si, 16
        loop    find
        jmp     fail
found:  mov     eax, [si + 8]
        mov     [dap + 8], eax
        mov     si, dap
        mov     ah, 0x42
        mov     dl, 0x80
        int     0x13
        jc      fail
        mov     si, 0x7E00
        jmp     report
fail:   mov     si, failed
        jmp     report
%include "bootloader_testreport.inc"
failed: db      'CHAIN-READ-FAILED', 13, 10, 0
dap:    db      16, 0
        dw      1, 0x7E00, 0
        dd      0, 0
        times   440 - ($ - $$) db 0x90
