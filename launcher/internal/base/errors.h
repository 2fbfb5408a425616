// Error values of the launcher. An error is a shared, immutable value: empty means success.
// Errors wrap other errors ("%w" in errorf), so that a caller can still recognise a cause
// that has been given context on the way up (`is`, `as`), and several errors can be joined
// into one whose text has one line per error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace launcher {

class Error;

// One error. Subclasses add fields that callers can reach through `as`.
class ErrorValue {
public:
    explicit ErrorValue(std::string text, std::vector<Error> wrapped = {});
    virtual ~ErrorValue();
    const std::string& text() const { return text_; }
    const std::vector<Error>& wrapped() const { return wrapped_; }

private:
    std::string text_;
    std::vector<Error> wrapped_;
};

class Error {
public:
    Error() = default;
    explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

    explicit operator bool() const { return value_ != nullptr; }
    // The error's text; "<nil>" for no error.
    std::string message() const;
    const ErrorValue* value() const { return value_.get(); }

    // The same error value, not merely the same text.
    friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

private:
    std::shared_ptr<const ErrorValue> value_;
};

// A new error with a fixed text. Kept in a variable, it is a value callers can test for.
Error newError(std::string text);

// Whether `err` is `target` or wraps it, at any depth, through any branch of a join.
bool is(const Error& err, const Error& target);

// The first error of type T in `err`'s tree (depth first, `err` itself first), or null.
template <class T>
const T* as(const Error& err);

// An error the operating system reported, with its number: "<what>: <description>", or only the
// description when `what` is empty.
class SystemError : public ErrorValue {
public:
    SystemError(int code, std::string text) : ErrorValue(std::move(text)), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};
Error systemError(int code, std::string_view what = {});

// Joins the non-empty errors; empty when there are none. The text has one line per error.
Error join(std::initializer_list<Error> errors);
Error join(const std::vector<Error>& errors);

// One argument of textf/errorf.
class FormatArg {
public:
    enum class Kind { text, signedInt, unsignedInt, boolean, error };

    FormatArg(std::string_view v) : kind_(Kind::text), text_(v) {}
    FormatArg(const std::string& v) : kind_(Kind::text), text_(v) {}
    FormatArg(const char* v) : kind_(Kind::text), text_(v ? v : "") {}
    FormatArg(bool v) : kind_(Kind::boolean), u_(v) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    FormatArg(T v)
    {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::signedInt;
            i_ = v;
        } else {
            kind_ = Kind::unsignedInt;
            u_ = v;
        }
    }
    FormatArg(const Error& v) : kind_(Kind::error), error_(&v) {}

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    int64_t signedValue() const { return i_; }
    uint64_t unsignedValue() const { return u_; }
    const Error& error() const { return *error_; }

private:
    Kind kind_;
    std::string_view text_;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    const Error* error_ = nullptr;
};

// Formats the launcher's messages: %s and %v write a value plainly, %q a text in double quotes
// with escapes, %w an error's text, %d a number in decimal, %x (and %#x with "0x") in hexadecimal,
// %% a per-cent sign. A verb without its argument writes "%!v(MISSING)", unused arguments are
// listed after "%!(EXTRA".
std::string vtextf(std::string_view format, std::initializer_list<FormatArg> args);

// An error with the formatted text that wraps every error given to a %w verb.
Error verrorf(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
std::string textf(std::string_view format, const Args&... args)
{
    return vtextf(format, {FormatArg(args)...});
}

template <class... Args>
Error errorf(std::string_view format, const Args&... args)
{
    return verrorf(format, {FormatArg(args)...});
}

// The length of the UTF-8 sequence at s[i] and its code point, or 0 when the bytes there are not
// UTF-8 (or i is past the end).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp);

// A text in double quotes, with Go-style escapes for quotes, backslashes, control characters
// and bytes that are not UTF-8.
std::string quote(std::string_view text);

// A value or an error; `value` is meaningful only without error.
template <class T>
struct Result {
    T value{};
    Error err;
};

namespace detail {
const ErrorValue* findIf(const Error& err, bool (*match)(const ErrorValue&));
}

template <class T>
const T* as(const Error& err)
{
    const ErrorValue* found =
        detail::findIf(err, [](const ErrorValue& v) { return dynamic_cast<const T*>(&v) != nullptr; });
    return static_cast<const T*>(found);
}

}  // namespace launcher
