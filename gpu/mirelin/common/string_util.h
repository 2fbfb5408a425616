// Text helpers of the GPU half: case, splitting, UTF-8/UTF-16 conversion and system error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Common {

std::string ToLower(std::string_view text);
void ToLowerInPlace(std::string& text);

// Pieces between delimiters, in order. Empty pieces between two delimiters are kept; a delimiter
// at the very end adds no empty piece; an empty text gives no piece at all.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

std::string_view U8stringToString(std::u8string_view text);

// Copies the text into a C buffer of `size` bytes, cut to fit and ended with a NUL; nothing when
// the buffer is null or empty. For answers through the plain-function seam.
void CopyToBuffer(std::string_view text, char* out, std::size_t size);

// Strict conversions: ill-formed input (bad UTF-8 sequences, overlong forms, unpaired surrogates,
// code points above U+10FFFF) and empty input give an empty result.
std::string UTF16ToUTF8(std::u16string_view text);
std::u16string UTF8ToUTF16W(std::string_view text);

// The system's message text for an error number; "(FormatMessageA failed to format error)" when
// the system has none.
std::string NativeErrorToString(int code);
// NativeErrorToString of the calling thread's last system error.
std::string GetLastErrorMsg();

} // namespace Common
