/*
 * Builds errors by wrapping, joining and formatting, then checks their text and what can still be
 * found inside them. Errors are matched by identity and typed ones by their class, through any mix
 * of the wraps and joins built here. The last test covers the formatter alone, including calls
 * whose verbs and arguments do not match.
 */
#include "internal/base/errors.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(LauncherErrors, WrappedErrorsStayRecognisable)
{
    const Error busy = newError("Vardenne is already running or being prepared");
    const Error lock = newError("resource temporarily unavailable");
    // Both texts appear in the message, but only the error behind %w can be found again.
    const Error wrapped = errorf("%w: %v", busy, lock);
    EXPECT_EQ(wrapped.message(), "Vardenne is already running or being prepared: resource temporarily unavailable");
    EXPECT_TRUE(is(wrapped, busy));
    EXPECT_FALSE(is(wrapped, lock)) << "%v writes the text only";

    const Error outer = errorf("cannot use --game-dir %s: %w", std::string("/games/x"), wrapped);
    EXPECT_TRUE(is(outer, busy));
    // A new error with an equal message is a different one, so matching cannot depend on wording.
    EXPECT_FALSE(is(outer, newError(busy.message()))) << "the same text is not the same error";

    // Several %w verbs wrap each of their errors.
    const Error both = errorf("%w and %w", busy, lock);
    EXPECT_TRUE(is(both, busy));
    EXPECT_TRUE(is(both, lock));

    EXPECT_FALSE(is(Error(), busy));
    EXPECT_TRUE(is(Error(), Error()));
    EXPECT_EQ(Error().message(), "<nil>");
    // A null error under %w is written as a marked mistake in the text instead of failing.
    EXPECT_EQ(errorf("x: %w", Error()).message(), "x: %!w(<nil>)");
}

TEST(LauncherErrors, JoinedErrorsReadOnePerLineAndKeepEachCause)
{
    const Error a = newError("first");
    const Error b = errorf("second: %w", newError("inner"));
    // The null error in the middle is dropped and leaves no blank line.
    const Error joined = join({a, Error(), b});
    EXPECT_EQ(joined.message(), "first\nsecond: inner");
    EXPECT_TRUE(is(joined, a));
    EXPECT_TRUE(is(errorf("update: %w", joined), a));
    // With nothing but null errors, or none at all, the join is itself null, so it can be returned
    // directly as success.
    EXPECT_FALSE(join({Error(), Error()}));
    EXPECT_FALSE(join(std::vector<Error>{}));
}

TEST(LauncherErrors, TypedErrorsAreFoundThroughWrapsAndJoins)
{
    const Error sys = systemError(ENOENT, "/x/vardenne-worker");
    EXPECT_EQ(sys.message(), "/x/vardenne-worker: no such file or directory");
    // The system error sits two levels deep, in a wrap inside a join.
    const Error outer = join({newError("other"), errorf("cannot start Vardenne worker: %w", sys)});
    const SystemError* found = as<SystemError>(outer);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->code(), ENOENT);
    EXPECT_EQ(as<SystemError>(newError("plain")), nullptr);
    EXPECT_EQ(systemError(EPIPE).message(), "broken pipe");
}

TEST(LauncherErrors, FormatsEveryVerb)
{
    const Error e = newError("boom");
    // Each case pairs a formatted text with the expected one. %q keeps a readable é but escapes
    // control characters, U+2028 and bytes that are not valid UTF-8. Wrong, missing and surplus
    // arguments and a lone % are reported inside the text.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {textf("%s|%v|%d", "text", 42, -7), "text|42|-7"},
        {textf("%q", "a \"b\"\\\n\t\x01\x7f é"), R"("a \"b\"\\\n\t\x01\x7f é")"},
        {textf("%q", std::string("\xff\xc3", 2)), R"("\xff\xc3")"},
        {textf("%q", "\u2028"), R"("\u2028")"},
        {textf("%#x|%x|%X", 0x1000u, 255, 255), "0x1000|ff|FF"},
        {textf("%#x", -16), "-0x10"},
        {textf("%v %s", true, e), "true boom"},
        {textf("100%% of %d", uint64_t(18446744073709551615ull)), "100% of 18446744073709551615"},
        {textf("%d", "x"), "%!d(x)"},
        {textf("%s and %s", "one"), "one and %!s(MISSING)"},
        {textf("%s", "one", 2), "one%!(EXTRA 2)"},
        {textf("end %"), "end %!(NOVERB)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

}  // namespace
}  // namespace launcher
