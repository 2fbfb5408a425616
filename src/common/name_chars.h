// The characters a title or serial may hold where it becomes part of a file or folder name:
// ASCII letters, digits, "_" and "-".
#pragma once

inline bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}
