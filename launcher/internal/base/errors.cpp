/*
 * Builds immutable error values that form trees through their wrapped errors, searches those
 * trees, and formats the texts they carry. The variadic templates of the header pack their
 * arguments and end in vtextf() or verrorf(), which share one formatter; verrorf() also has it
 * collect the errors given to %w, and these become the branches that is() and findIf() later walk.
 * Formatting does not fail: a wrong, missing or surplus argument leaves a visible marker in the
 * text. The UTF-8 decoder serves quoting, where malformed bytes are escaped one by one.
 */
#include "errors.h"

#include <cstdio>
#include <cstring>

namespace launcher {

ErrorValue::ErrorValue(std::string text, std::vector<Error> wrapped)
    : text_(std::move(text)), wrapped_(std::move(wrapped))
{
}

// Error is only forward-declared where the class is defined; here it is complete, as destroying
// the vector of errors needs.
ErrorValue::~ErrorValue() = default;

std::string Error::message() const
{
    return value_ ? value_->text() : std::string("<nil>");
}

Error newError(std::string text)
{
    return Error(std::make_shared<ErrorValue>(std::move(text)));
}

Error systemError(int code, std::string_view what)
{
    char buf[256];
    // This form of strerror_r returns the text's address, which need not be buf, so the returned
    // pointer is what counts.
    const char* description = strerror_r(code, buf, sizeof buf);
    std::string text(what);
    if (!text.empty()) {
        text += ": ";
    }
    // Marks where the description starts, so that the prefix keeps its case: for "open" the text
    // is "open: " and first is 6. A description that begins with two capitals is taken for an
    // abbreviation and left as it is.
    const size_t first = text.size();
    text += description;
    // Messages read as one sentence with their context: "broken pipe", not "Broken pipe".
    if (text.size() > first && text[first] >= 'A' && text[first] <= 'Z' &&
        !(text.size() > first + 1 && text[first + 1] >= 'A' && text[first + 1] <= 'Z')) {
        text[first] = static_cast<char>(text[first] - 'A' + 'a');
    }
    return Error(std::make_shared<SystemError>(code, std::move(text)));
}

namespace detail {

// Tests the error itself, then each wrapped branch to its full depth before the next one. The
// pointer returned belongs to err's tree and is valid only while something keeps that tree alive.
const ErrorValue* findIf(const Error& err, bool (*match)(const ErrorValue&))
{
    const ErrorValue* v = err.value();
    if (!v) {
        return nullptr;
    }
    if (match(*v)) {
        return v;
    }
    for (const Error& inner : v->wrapped()) {
        if (const ErrorValue* found = findIf(inner, match)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace detail

bool is(const Error& err, const Error& target)
{
    // An empty error matches only an empty target, and past this point err.value() cannot be null.
    if (!err || !target) {
        return err == target;
    }
    // Compares identity, so two errors made separately with the same text do not match.
    if (err == target) {
        return true;
    }
    for (const Error& inner : err.value()->wrapped()) {
        if (is(inner, target)) {
            return true;
        }
    }
    return false;
}

Error join(const std::vector<Error>& errors)
{
    std::vector<Error> kept;
    std::string text;
    for (const Error& e : errors) {
        if (!e) {
            continue;
        }
        // Asks for kept errors rather than for text, so that an error with an empty message still
        // gets a line of its own.
        if (!kept.empty()) {
            text += '\n';
        }
        text += e.message();
        kept.push_back(e);
    }
    if (kept.empty()) {
        return {};
    }
    // Even a single error is wrapped in a new value: the result is not == to it, but is() still
    // finds it.
    return Error(std::make_shared<ErrorValue>(std::move(text), std::move(kept)));
}

Error join(std::initializer_list<Error> errors)
{
    // The explicit vector selects the other overload; passing the list on would call this one
    // again.
    return join(std::vector<Error>(errors));
}

// Takes the payload bits of the lead byte and adds six from each continuation byte: E2 82 AC gives
// 2, then 0x82, then 0x20AC, and returns 3. On a return of 0, cp may hold a partial value or be
// untouched.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp)
{
    if (i >= s.size()) {
        return 0;
    }
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    size_t n;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // C0 and C1 could only begin overlong forms and bytes from F5 up would exceed 0x10FFFF, so
    // they are refused as lead bytes, like stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Rejects what the lead byte alone cannot: overlong forms (E0 80 AF yields 0x2F, below 0x800),
    // values past the last code point (F4 90 80 80 yields 0x110000) and surrogates (ED A0 80
    // yields 0xD800).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

namespace {

void appendHex(std::string& out, uint64_t value, bool upper)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(value));
    out += buf;
}

void appendPlain(std::string& out, const FormatArg& arg)
{
    switch (arg.kind()) {
    case FormatArg::Kind::text:
        out += arg.text();
        break;
    case FormatArg::Kind::signedInt:
        out += std::to_string(arg.signedValue());
        break;
    case FormatArg::Kind::unsignedInt:
        out += std::to_string(arg.unsignedValue());
        break;
    case FormatArg::Kind::boolean:
        // The bool constructor of FormatArg stores its value in the unsigned field.
        out += arg.unsignedValue() ? "true" : "false";
        break;
    case FormatArg::Kind::error:
        out += arg.error().message();
        break;
    }
}

// A verb that does not fit its argument: "%!d(text)".
void appendMismatch(std::string& out, char verb, const FormatArg& arg)
{
    out += "%!";
    out += verb;
    out += '(';
    appendPlain(out, arg);
    out += ')';
}

// Copies the text and replaces verbs from left to right, each taking the next argument. When
// wrapped is null, %w still writes the error's text but records nothing.
std::string format(std::string_view f, std::initializer_list<FormatArg> args, std::vector<Error>* wrapped)
{
    std::string out;
    out.reserve(f.size() + 16);
    const FormatArg* next = args.begin();
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out += f[i];
            continue;
        }
        bool sharp = false;
        if (i + 1 < f.size() && f[i + 1] == '#') {
            sharp = true;
            ++i;
        }
        // Reached by a "%" or "%#" at the end of the format; arguments not used by then are still
        // listed as extra below.
        if (i + 1 >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        const char verb = f[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        // The argument is used up even when the verb does not fit it, so later verbs stay aligned:
        // "%d %s" with "a" and 5 gives "%!d(a) 5".
        const FormatArg& arg = *next++;
        const bool number =
            arg.kind() == FormatArg::Kind::signedInt || arg.kind() == FormatArg::Kind::unsignedInt;
        switch (verb) {
        case 's':
        case 'v':
            appendPlain(out, arg);
            break;
        case 'q':
            if (arg.kind() == FormatArg::Kind::text) {
                out += quote(arg.text());
            } else {
                std::string plain;
                appendPlain(plain, arg);
                out += quote(plain);
            }
            break;
        case 'w':
            // An empty error counts as a mismatch and gives "%!w(<nil>)", which keeps empty errors
            // out of the wrapped list.
            if (arg.kind() == FormatArg::Kind::error && arg.error()) {
                out += arg.error().message();
                if (wrapped) {
                    wrapped->push_back(arg.error());
                }
            } else {
                appendMismatch(out, verb, arg);
            }
            break;
        case 'd':
            if (number) {
                appendPlain(out, arg);
            } else {
                appendMismatch(out, verb, arg);
            }
            break;
        case 'x':
        case 'X':
            if (number) {
                const bool negative = arg.kind() == FormatArg::Kind::signedInt && arg.signedValue() < 0;
                uint64_t magnitude = arg.unsignedValue();
                if (arg.kind() == FormatArg::Kind::signedInt) {
                    magnitude = static_cast<uint64_t>(arg.signedValue());
                    // Negating as unsigned also works for the smallest int64_t, whose magnitude
                    // has no signed form. For -255 the magnitude is 255, so %x writes "-ff" and
                    // %#x "-0xff".
                    magnitude = negative ? 0 - magnitude : magnitude;
                }
                if (negative) {
                    out += '-';
                }
                if (sharp) {
                    out += verb == 'x' ? "0x" : "0X";
                }
                appendHex(out, magnitude, verb == 'X');
            } else {
                std::string plain;
                appendPlain(plain, arg);
                // Anything but a number is written as the hex of its plain text's bytes, "Hi" as
                // "4869", and '#' has no effect. The unsigned type keeps c >> 4 within the digit
                // table for bytes above 0x7F.
                for (unsigned char c : plain) {
                    static const char* digits[2] = {"0123456789abcdef", "0123456789ABCDEF"};
                    out += digits[verb == 'X'][c >> 4];
                    out += digits[verb == 'X'][c & 15];
                }
            }
            break;
        default:
            appendMismatch(out, verb, arg);
            break;
        }
    }
    // Surplus arguments stay visible: "%d" with 1 and 2 gives "1%!(EXTRA 2)".
    if (next != args.end()) {
        out += "%!(EXTRA ";
        for (const FormatArg* a = next; a != args.end(); ++a) {
            if (a != next) {
                out += ", ";
            }
            appendPlain(out, *a);
        }
        out += ')';
    }
    return out;
}

}  // namespace

std::string quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += "0123456789abcdef"[c >> 4];
                    out += "0123456789abcdef"[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t n = decodeUtf8(text, i, cp);
        if (n == 0) {
            out += "\\x";
            out += "0123456789abcdef"[c >> 4];
            out += "0123456789abcdef"[c & 15];
            ++i;
            continue;
        }
        // C1 controls and the line and paragraph separators are escaped; other characters stay.
        if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
            // The escaped code points end at 0xFEFF, so four digits are enough and the result fits
            // the buffer.
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string vtextf(std::string_view f, std::initializer_list<FormatArg> args)
{
    return format(f, args, nullptr);
}

Error verrorf(std::string_view f, std::initializer_list<FormatArg> args)
{
    std::vector<Error> wrapped;
    std::string text = format(f, args, &wrapped);
    // The wrapped errors keep the order of their %w verbs, which is the order in which is() and
    // findIf() try them. They share ownership of their values, so they outlive the arguments.
    return Error(std::make_shared<ErrorValue>(std::move(text), std::move(wrapped)));
}

}  // namespace launcher
