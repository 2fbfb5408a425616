// The call trace on a clock of the test's own, so sampling does not depend on how fast the
// machine runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "savedata/trace.h"

namespace trace_test {
namespace {

uint64_t fake_now = 0;
uint64_t fake_clock() { return fake_now; }

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class SaveTrace : public ::testing::Test {
protected:
    void SetUp() override {
        save_trace::set_clock_for_tests(fake_clock);
        fake_now = 5000000000ull;
        setenv("VARDENNE_DIAG_SAVE", "1", 1);
    }
    void TearDown() override {
        unsetenv("VARDENNE_DIAG_SAVE");
        save_trace::set_clock_for_tests(nullptr);
    }
    // One call: enter at the current time, return 10 ns later.
    int32_t call(RuntimeSaveTraceApi& api, const char* label, bool poll, int32_t result, int32_t status) {
        const RuntimeSaveTraceCall c = runtime_save_trace_begin(api, label, poll, "mount_ptr=%p", (void*)0x10);
        fake_now += 10;
        return runtime_save_trace_end(c, result, status);
    }
};

TEST_F(SaveTrace, PairsCarryNumbersTimesAndResults) {
    RuntimeSaveTraceApi api;
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(api, "sceSaveDataUmount", false, static_cast<int32_t>(0x809F0008), 1),
              static_cast<int32_t>(0x809F0008));
    const std::string out = testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    std::string enter, ret;
    std::getline(lines, enter);
    std::getline(lines, ret);
    const std::string thread = std::to_string(gettid());
    EXPECT_EQ(enter, "SaveTrace: api=sceSaveDataUmount call=1 phase=enter thread=" + thread +
                         " monotonic_ns=5000000000 mount_ptr=0x10");
    EXPECT_EQ(ret, "SaveTrace: api=sceSaveDataUmount call=1 phase=return thread=" + thread +
                       " monotonic_ns=5000000010 duration_ns=10 result=0x809f0008 status=1 sample=paired");
}

TEST_F(SaveTrace, UnsetPrintsNothingAndKeepsResults) {
    unsetenv("VARDENNE_DIAG_SAVE");
    RuntimeSaveTraceApi api;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(api, "sceSaveDataMount", false, i, 0), i);
    setenv("VARDENNE_DIAG_SAVE", "0", 1);
    EXPECT_EQ(call(api, "sceSaveDataMount", false, 7, 0), 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(api.calls, 0u);
}

TEST_F(SaveTrace, SixtyFourPairsThenSilence) {
    RuntimeSaveTraceApi api;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 100; ++i) {
        fake_now += 2000000000ull;  // time does not refill the budget
        call(api, "sceSaveDataSetParam", false, i % 2, 1);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "phase=enter"), 64u);
    EXPECT_EQ(count(out, "phase=return"), 64u);
    EXPECT_NE(out.find("call=64 phase=return"), std::string::npos);
    EXPECT_EQ(out.find("call=65 "), std::string::npos);
    EXPECT_EQ(api.calls, 100u);
}

TEST_F(SaveTrace, PollingFunctionsAreSampledOnceASecond) {
    RuntimeSaveTraceApi api;
    testing::internal::CaptureStdout();
    // Ten calls within one second: only the first prints.
    for (int i = 0; i < 10; ++i) {
        call(api, "sceMsgDialogUpdateStatus", true, 0, 2);
        fake_now += 50000000;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "phase=enter"), 1u);
    EXPECT_EQ(count(out, "phase=return"), 1u);

    // A change of status between samples prints a return line marked as a change, once.
    testing::internal::CaptureStdout();
    call(api, "sceMsgDialogUpdateStatus", true, 0, 3);
    call(api, "sceMsgDialogUpdateStatus", true, 0, 3);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "phase=enter"), 0u);
    EXPECT_EQ(count(out, "call=11 phase=return"), 1u);
    EXPECT_EQ(count(out, "status=3 sample=change"), 1u);

    // Exactly one second later is not yet due; a nanosecond more is.
    testing::internal::CaptureStdout();
    const uint64_t last_sample = 5000000000ull;
    fake_now = last_sample + 999999999;
    call(api, "sceMsgDialogUpdateStatus", true, 0, 3);
    fake_now = last_sample + 1000000000;
    call(api, "sceMsgDialogUpdateStatus", true, 0, 3);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "phase=enter"), 1u);
    EXPECT_NE(out.find("call=14 phase=enter"), std::string::npos);

    // A clock that went backwards is not a second later.
    testing::internal::CaptureStdout();
    fake_now = 1;
    call(api, "sceMsgDialogUpdateStatus", true, 0, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SaveTrace, ChangeLinesSpendTheBudgetToo) {
    RuntimeSaveTraceApi api;
    testing::internal::CaptureStdout();
    // The first call prints a pair; every later call changes its status within the same second.
    for (int i = 0; i < 200; ++i) call(api, "sceSaveDataDialogGetStatus", true, 0, i);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "phase=enter"), 1u);
    EXPECT_EQ(count(out, "sample=change"), 126u);
    EXPECT_EQ(api.lines, 128u);
}

}  // namespace
} // namespace trace_test
