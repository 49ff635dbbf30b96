; KVEXLOAD - runs once from the first sector of a cloned disk: puts the saved master boot record's
; code and disk signature back into sector 0 (keeping the current partition table) and restarts.
; Assembled to exactly 236 bytes, which replace the start of the master boot record.

        bits    16
        org     0x7C00

start:
        jmp     short main              ; 0: over the header
        nop
        db      'KVEXLOAD'              ; 3: the program recognises its loader by this name
saved:  db      2                       ; 11: sector holding the saved master boot record

main:                                   ; 12: 128 bytes of code
        cli
        xor     ax, ax
        mov     ds, ax
        mov     ss, ax
        mov     sp, 0x7C00
        sti
        cld
        mov     ax, [0x413]             ; base memory in KiB
        dec     ax                      ; the last KiB of it
        mov     cl, 6
        shl     ax, cl                  ; KiB -> paragraphs
        mov     es, ax                  ; es:0 saved record, es:512 current sector 0
        mov     bl, [saved]
        xor     bh, bh
        xor     di, di
        call    read                    ; saved record
        xor     bx, bx
        mov     di, 512
        call    read                    ; current sector 0
        push    ds
        push    es
        pop     ds
        xor     si, si
        mov     di, 512
        mov     cx, 446                 ; boot code and disk signature
        rep     movsb
        pop     ds
        xor     bx, bx
        mov     di, 512
        call    write
        mov     word [0x472], 0x1234    ; warm boot
        jmp     far [reset]
hang:
        jmp     short hang

        times   140 - ($ - $$) db 0
reset:  dw      0x0000, 0xFFFF          ; 140: processor reset entry
dap:    db      0x10, 0                 ; 144: disk address packet
        dw      1                       ; sectors
        dw      0, 0                    ; buffer offset, segment
        dd      0, 0                    ; sector number

        times   160 - ($ - $$) db 0
read:                                   ; 160: read sector bx to es:di
        mov     ah, 0x42
        jmp     short transfer
write:                                  ; write sector bx from es:di
        mov     ax, 0x4300
transfer:
        mov     word [dap + 2], 1
        mov     [dap + 4], di
        mov     [dap + 6], es
        mov     [dap + 8], bx
        mov     si, dap
        mov     dl, 0x80
        push    es
        push    di
        push    bx
        int     0x13
        pop     bx
        pop     di
        pop     es
        jc      hang
        ret

        times   236 - ($ - $$) db 0
