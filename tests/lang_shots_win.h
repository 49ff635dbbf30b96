// Screen captures of windows for language tests (Windows only).
#pragma once
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

// Lets pending messages run for about `ms` milliseconds.
inline void PumpFor(DWORD ms) {
    DWORD end = GetTickCount() + ms;
    do {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        Sleep(10);
    } while (GetTickCount() < end);
}

// Copies the window's screen area into a 24-bit BMP file under KVEX_ARTIFACTS; the path, or empty.
inline std::string CaptureWindow(HWND hwnd, const std::string& name) {
    std::string folder = TestPath("KVEX_ARTIFACTS");
    if (folder.empty() || !hwnd) return std::string();
    RECT r;
    if (!GetWindowRect(hwnd, &r)) return std::string();
    int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return std::string();
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(mem, old);
    GdiFlush();
    int stride = ((w * 3) + 3) & ~3;
    std::string path = JoinPath(folder, name + ".bmp");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        BITMAPFILEHEADER fh{};
        fh.bfType = 0x4D42;
        fh.bfOffBits = sizeof(fh) + sizeof(bi.bmiHeader);
        fh.bfSize = fh.bfOffBits + stride * h;
        std::fwrite(&fh, sizeof fh, 1, f);
        std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f);
        std::fwrite(bits, 1, size_t(stride) * h, f);
        std::fclose(f);
    }
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return f ? path : std::string();
}

// Saves a 24-bit DIB of w x h filled by `paint` as a BMP under KVEX_ARTIFACTS; the number of distinct
// colours in it (0 on failure).
template <typename Paint>
int SavePainted(int w, int h, const std::string& name, Paint paint) {
    std::string folder = TestPath("KVEX_ARTIFACTS");
    if (folder.empty() || w <= 0 || h <= 0) return 0;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    paint(mem);
    SelectObject(mem, old);
    GdiFlush();
    int stride = ((w * 3) + 3) & ~3;
    std::vector<unsigned> seen;
    const unsigned char* p = static_cast<const unsigned char*>(bits);
    for (int y = 0; y < h && seen.size() < 64; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char* q = p + y * stride + x * 3;
            unsigned c = q[0] | (q[1] << 8) | (q[2] << 16);
            bool found = false;
            for (unsigned s : seen) if (s == c) { found = true; break; }
            if (!found) seen.push_back(c);
        }
    FILE* f = std::fopen(JoinPath(folder, name + ".bmp").c_str(), "wb");
    if (f) {
        BITMAPFILEHEADER fh{};
        fh.bfType = 0x4D42;
        fh.bfOffBits = sizeof(fh) + sizeof(bi.bmiHeader);
        fh.bfSize = fh.bfOffBits + stride * h;
        std::fwrite(&fh, sizeof fh, 1, f);
        std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f);
        std::fwrite(bits, 1, size_t(stride) * h, f);
        std::fclose(f);
    }
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return f ? int(seen.size()) : 0;
}

// Number of distinct colours in the window's screen area (a blank or failed capture has one).
inline int CountColours(HWND hwnd) {
    RECT r;
    GetWindowRect(hwnd, &r);
    HDC screen = GetDC(nullptr);
    std::vector<COLORREF> seen;
    for (int y = r.top; y < r.bottom; y += 2)
        for (int x = r.left; x < r.right; x += 2) {
            COLORREF c = GetPixel(screen, x, y);
            bool found = false;
            for (COLORREF s : seen)
                if (s == c) { found = true; break; }
            if (!found) seen.push_back(c);
            if (seen.size() > 64) break;
        }
    ReleaseDC(nullptr, screen);
    return int(seen.size());
}

// Shows what the window paints: redraws and pumps until the capture has more than `colours`
// colours (at most about three seconds). True when it does.
inline bool WaitPainted(HWND hwnd, int colours = 3) {
    for (int i = 0; i < 15; ++i) {
        RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        PumpFor(200);
        if (CountColours(hwnd) > colours) return true;
    }
    return false;
}

// Characters of `text` the font chosen for (face, charset) has no glyph for; the face actually used
// goes to faceOut.
inline std::wstring MissingGlyphs(const wchar_t* face, int charset, bool bold, const std::wstring& text,
                                  std::wstring* faceOut) {
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontW(-12, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, 0, 0, 0, BYTE(charset), OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, face);
    HGDIOBJ old = SelectObject(dc, font);
    wchar_t used[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, used);
    if (faceOut) *faceOut = used;
    std::wstring missing;
    std::vector<WORD> idx(text.size() + 1);
    if (GetGlyphIndicesW(dc, text.c_str(), int(text.size()), idx.data(), GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR) {
        missing = L"(no glyph query)";
    } else {
        for (size_t i = 0; i < text.size(); ++i)
            if (idx[i] == 0xFFFF && text[i] != L'\r' && text[i] != L'\n') missing += text[i];
    }
    SelectObject(dc, old);
    DeleteObject(font);
    DeleteDC(dc);
    return missing;
}
