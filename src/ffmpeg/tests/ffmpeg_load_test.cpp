// FFmpeg loaded on its first call: a call loads its own library and no other, reaches the
// function with every argument as the caller passed it (in registers and on the stack), and
// later calls go straight to it; every function of the table binds to itself in the library it
// is listed with; a library that cannot be loaded ends the run in one line that names it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

#include "ffmpeg/ffmpeg_load.h"

namespace ffmpeg_load_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

std::size_t LibraryIndex(const char* prefix) {
    for (std::size_t i = 0; i < ffmpeg_load::LibraryCount; ++i) {
        if (std::strncmp(ffmpeg_load::library_name(i), prefix, std::strlen(prefix)) == 0) return i;
    }
    return ffmpeg_load::LibraryCount;
}

std::size_t FunctionIndex(const char* name) {
    for (std::size_t i = 0; i < ffmpeg_load::function_count(); ++i) {
        if (std::strcmp(ffmpeg_load::function_name(i), name) == 0) return i;
    }
    return ffmpeg_load::function_count();
}

// The file a code address lies in, and the symbol it is.
std::string WhereIs(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "nowhere";
    std::string where = info.dli_fname;
    where = where.substr(where.rfind('/') + 1);
    return where + ":" + (info.dli_sname != nullptr ? info.dli_sname : "?");
}

// In a process of its own, which has loaded nothing of FFmpeg yet: what is wrong, one line each.
std::string FirstCalls() {
    std::string wrong;
    const auto check = [&wrong](bool ok, const std::string& what) {
        if (!ok) wrong += what + "\n";
    };
    for (std::size_t i = 0; i < ffmpeg_load::LibraryCount; ++i) {
        check(!ffmpeg_load::library_loaded(i), std::string{"loaded before any call: "} + ffmpeg_load::library_name(i));
    }
    // Arguments in structures passed in registers, through the loader.
    check(av_rescale_q(3, AVRational{1, 2}, AVRational{1, 4}) == 6, "av_rescale_q(3, 1/2, 1/4) != 6");
    check(ffmpeg_load::library_loaded(LibraryIndex("libavutil.")), "libavutil not loaded by its first call");
    for (const char* other : {"libavcodec.", "libavformat.", "libswresample.", "libswscale."}) {
        check(!ffmpeg_load::library_loaded(LibraryIndex(other)), std::string{"loaded by a call to libavutil: "} + other);
    }
    const std::size_t rescale = FunctionIndex("av_rescale_q");
    check(WhereIs(ffmpeg_load::function_target(rescale)).find(":av_rescale_q") != std::string::npos,
          "av_rescale_q's slot leads to " + WhereIs(ffmpeg_load::function_target(rescale)));
    // A function not called yet still leads to the loader.
    const std::size_t scale = FunctionIndex("sws_scale");
    check(WhereIs(ffmpeg_load::function_target(scale)).find("libswscale") == std::string::npos,
          "sws_scale bound before its call");
    // Ten arguments, four of them on the stack, through the loader; then the context works.
    SwsContext* context =
        sws_getContext(64, 32, AV_PIX_FMT_RGBA, 32, 16, AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr);
    check(context != nullptr, "sws_getContext failed");
    if (context != nullptr) {
        uint8_t source[64 * 32 * 4];
        for (std::size_t i = 0; i < sizeof(source); ++i) source[i] = 200;
        uint8_t target[32 * 16] = {};
        const uint8_t* const source_planes[4] = {source, nullptr, nullptr, nullptr};
        const int source_strides[4] = {64 * 4, 0, 0, 0};
        uint8_t* const target_planes[4] = {target, nullptr, nullptr, nullptr};
        const int target_strides[4] = {32, 0, 0, 0};
        check(sws_scale(context, source_planes, source_strides, 0, 32, target_planes, target_strides) == 16,
              "sws_scale did not write 16 rows");
        check(target[0] > 150 && target[32 * 16 - 1] > 150, "sws_scale wrote no picture");
        sws_freeContext(context);
    }
    check(!ffmpeg_load::library_loaded(LibraryIndex("libavformat.")), "libavformat loaded by libswscale's calls");
    return wrong;
}

TEST(FfmpegLoad, AFirstCallLoadsItsLibraryAloneAndReachesTheFunctionWithItsArguments) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string wrong = FirstCalls();
            std::fputs(wrong.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(wrong.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), testing::Eq(std::string{}));
}

TEST(FfmpegLoad, EveryFunctionBindsToItselfInItsLibraryOnce) {
    ASSERT_GT(ffmpeg_load::function_count(), 0u);
    for (std::size_t i = 0; i < ffmpeg_load::function_count(); ++i) {
        const char* name = ffmpeg_load::function_name(i);
        SCOPED_TRACE(name);
        const void* target = ffmpeg_load::bind_function(i);
        EXPECT_EQ(WhereIs(target), std::string{ffmpeg_load::library_name(ffmpeg_load::function_library(i))} + ":" + name);
        EXPECT_EQ(ffmpeg_load::function_target(i), target);
        EXPECT_EQ(ffmpeg_load::bind_function(i), target);
    }
}

TEST(FfmpegLoad, ALibraryThatCannotBeLoadedEndsTheRunInOneLineNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ffmpeg_load::detail::load_library("libavnothing.so.99"), testing::ExitedWithCode(1),
                testing::AllOf(testing::MatchesRegex("[^\n]*\n"),
                               StartsWith("ERROR: cannot load libavnothing.so.99, FFmpeg's library for movies, "
                                          "compressed audio and pictures: "),
                               HasSubstr("libavnothing.so.99: cannot open shared object file")));
}

}  // namespace
}  // namespace ffmpeg_load_test
