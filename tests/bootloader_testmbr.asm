; Stand-in boot code of a source disk for the boot test: reports through QEMU's debug console
; (port 0xE9) and ends the machine through the debug-exit device (port 0xF4).
        bits    16
        org     0x7C00
        xor     ax, ax
        mov     ds, ax
        mov     si, text
        mov     dx, 0xE9
next:   lodsb
        test    al, al
        jz      done
        out     dx, al
        jmp     short next
done:   mov     al, 0x10
        out     0xF4, al                ; QEMU exits with status 0x21
stop:   hlt
        jmp     short stop
text:   db      'REPLIKON-SOURCE-BOOT-CODE', 13, 10, 0
        times   440 - ($ - $$) db 0x90
