/*
 * Draws the client area into a 24-bit bitmap in memory, then writes the two BMP headers and the
 * pixel rows to the file. The pixels belong to the bitmap, so it is deleted only after the file is
 * written.
 */
#include "tests/support/screenshot_win.h"

#include <cstdio>
#include <vector>

bool SaveWindowScreenshot(HWND window, const std::string& path) {
    if (!window) return false;
    RECT r;
    if (!GetClientRect(window, &r) || r.right <= 0 || r.bottom <= 0) return false;
    int w = r.right, h = r.bottom;
    HDC wdc = GetDC(window);
    HDC mem = CreateCompatibleDC(wdc);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;  // bottom-up, as BMP files store rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(wdc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = dib != nullptr;
    if (ok) {
        HGDIOBJ old = SelectObject(mem, dib);
        if (!PrintWindow(window, mem, PW_CLIENTONLY)) ok = BitBlt(mem, 0, 0, w, h, wdc, 0, 0, SRCCOPY) != FALSE;
        // GDI may still hold drawing calls in its batch; they must be finished before the pixels
        // are read directly.
        GdiFlush();
        SelectObject(mem, old);
    }
    ReleaseDC(window, wdc);
    DeleteDC(mem);
    if (!ok) {
        if (dib) DeleteObject(dib);
        return false;
    }
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels need 15 bytes and take 16.
    int stride = ((w * 3 + 3) / 4) * 4;
    BITMAPFILEHEADER fh{};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
    fh.bfSize = fh.bfOffBits + DWORD(stride) * DWORD(h);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        ok = std::fwrite(&fh, sizeof fh, 1, f) == 1 && std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f) == 1 &&
             std::fwrite(bits, size_t(stride) * size_t(h), 1, f) == 1;
        // fclose stands first so that the file is closed even after a failed write.
        ok = std::fclose(f) == 0 && ok;
    } else {
        ok = false;
    }
    DeleteObject(dib);
    return ok;
}
