#include "WinText.h"

#include "WinError.h"

#include <cstdio>
#include <cstring>

namespace TorvinPlatform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void AppendUtf16(char32_t code, std::u16string& out) {
    if (code < 0x10000) {
        out += static_cast<char16_t>(code);
    } else {
        code -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (code >> 10));
        out += static_cast<char16_t>(0xDC00 | (code & 0x3FF));
    }
}

// Decodes one UTF-8 sequence at text[i], advancing i; false for an invalid sequence (overlong,
// surrogate, above U+10FFFF or cut short), after which i has moved past its first byte.
bool DecodeUtf8(std::string_view text, std::size_t& i, char32_t& code) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    int continuation = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code = lead;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        code = lead & 0x1F;
        continuation = 1;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        code = lead & 0x0F;
        continuation = 2;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        code = lead & 0x07;
        continuation = 3;
        minimum = 0x10000;
    } else {
        return false;
    }
    for (int k = 0; k < continuation; ++k) {
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            return false;
        }
        code = (code << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    return code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

bool Utf16ToUtf8Impl(std::u16string_view wide, std::string& out, bool strict) {
    out.clear();
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t code = wide[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (wide[++i] - 0xDC00);
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            if (strict) {
                return false;
            }
            code = kReplacement;
        }
        AppendUtf8(code, out);
    }
    return true;
}

// Copies a converted text into a caller's buffer with the Windows length rules.
template <typename Char>
int CopyOut(const std::basic_string<Char>& text, Char* buffer, int capacity) {
    const int needed = static_cast<int>(text.size());
    if (capacity == 0) {
        return needed;
    }
    if (buffer == nullptr || capacity < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(Char));
    return needed;
}

}  // namespace

bool Utf16ToUtf8(std::u16string_view wide, std::string& out) {
    return Utf16ToUtf8Impl(wide, out, true);
}

bool Utf8ToUtf16(std::string_view narrow, std::u16string& out, bool strict) {
    out.clear();
    std::size_t i = 0;
    while (i < narrow.size()) {
        char32_t code = 0;
        if (!DecodeUtf8(narrow, i, code)) {
            if (strict) {
                return false;
            }
            code = kReplacement;
        }
        AppendUtf16(code, out);
    }
    return true;
}

std::u16string_view WideView(LPCWSTR text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

}  // namespace TorvinPlatform

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cchMultiByte, LPWSTR wide,
                        int wideChars) {
    if (codePage != CP_UTF8 || multiByte == nullptr || cchMultiByte == 0 || cchMultiByte < -1 ||
        wideChars < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t length =
        cchMultiByte == -1 ? std::strlen(multiByte) + 1 : static_cast<std::size_t>(cchMultiByte);
    std::u16string converted;
    if (!TorvinPlatform::Utf8ToUtf16(std::string_view(multiByte, length), converted,
                                     (flags & MB_ERR_INVALID_CHARS) != 0)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return TorvinPlatform::CopyOut(converted, wide, wideChars);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide, LPSTR multiByte,
                        int multiByteChars, LPCSTR defaultChar, BOOL* usedDefaultChar) {
    if (codePage != CP_UTF8 || wide == nullptr || cchWide == 0 || cchWide < -1 ||
        multiByteChars < 0 || defaultChar != nullptr || usedDefaultChar != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t length = cchWide == -1 ? TorvinPlatform::WideView(wide).size() + 1
                                             : static_cast<std::size_t>(cchWide);
    std::string converted;
    if (!TorvinPlatform::Utf16ToUtf8Impl(std::u16string_view(wide, length), converted,
                                         (flags & WC_ERR_INVALID_CHARS) != 0)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return TorvinPlatform::CopyOut(converted, multiByte, multiByteChars);
}

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    constexpr std::size_t kMaxChars = 1024;
    std::u16string out;
    va_list args;
    va_start(args, format);
    for (const char16_t* p = format; *p != u'\0'; ++p) {
        const char16_t next = p[1];
        if (*p != u'%' || (next != u'd' && next != u'u' && next != u'x' && next != u'%')) {
            out += *p;
            continue;
        }
        ++p;
        std::string digits;
        if (next == u'%') {
            digits = "%";
        } else if (next == u'd') {
            digits = std::to_string(va_arg(args, int));
        } else {
            const unsigned value = va_arg(args, unsigned);
            char hex[16];
            std::snprintf(hex, sizeof(hex), "%x", value);
            digits = next == u'u' ? std::to_string(value) : std::string(hex);
        }
        out.append(digits.begin(), digits.end());
    }
    va_end(args);
    if (out.size() >= kMaxChars) {
        out.resize(kMaxChars - 1);
    }
    std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(char16_t));
    return static_cast<int>(out.size());
}
