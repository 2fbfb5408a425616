/*
 * Checks the service calls against fixed expectations: one logged-in user with id 1, a login event
 * delivered once, system parameters drawn from the environment or from constants, and import names
 * that resolve to handlers. Output buffers are filled with a marker first, so the checks see both
 * what a call writes and where it stops. The environment and the services' own state are shared by
 * the whole test process, so variables set here are unset again and tests that count start from
 * reset_for_tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <string>

#include "import_names.h"
#include "services/services.h"

namespace services {
size_t table_size();
const char* table_name(size_t row);
}  // namespace services

namespace {

using namespace services;

TEST(UserService, OneUserNamedPlayer) {
    int32_t user = 0;
    EXPECT_EQ(user_initial(&user), 0);
    EXPECT_EQ(user, 1);
    EXPECT_EQ(user_initial(nullptr), kUserErrorArgument);
    int32_t list[4] = {};
    EXPECT_EQ(user_list(list), 0);
    EXPECT_EQ(list[0], 1);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(list[i], -1);
    EXPECT_EQ(user_list(nullptr), kUserErrorArgument);

    // The name takes 7 bytes with its terminator: a size of 6 is refused with the first byte
    // untouched, a size of 7 fits exactly and byte 7 keeps its marker.
    char name[8];
    std::memset(name, 'X', sizeof(name));
    EXPECT_EQ(user_name(1, name, 6), kUserErrorBufferTooShort);
    EXPECT_EQ(name[0], 'X');
    EXPECT_EQ(user_name(1, name, 7), 0);
    EXPECT_STREQ(name, "Player");
    EXPECT_EQ(name[7], 'X');
    EXPECT_EQ(user_name(2, name, 8), kUserErrorArgument);
    EXPECT_EQ(user_name(1, nullptr, 8), kUserErrorArgument);

    testing::internal::CaptureStdout();
    EXPECT_EQ(user_initialize(nullptr), 0);
    EXPECT_EQ(hide_splash(), 0);
    EXPECT_EQ(launch_browser("https://example.invalid/", nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: UserService initialized (user 1 logged in)\n"
              "Runtime: SystemService: splash screen hidden\n"
              "Runtime: SystemService: web browser request ignored (offline)\n");
}

TEST(UserService, LoginEventOnce) {
    // Starts from a state in which the login event is still pending, whatever ran earlier in the
    // process.
    reset_for_tests();
    UserEvent event{-1, -1};
    EXPECT_EQ(user_event(nullptr), kUserErrorArgument);
    EXPECT_EQ(user_event(&event), 0);
    EXPECT_EQ(event.type, 0);
    EXPECT_EQ(event.user, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(user_event(&event), kUserErrorNoEvent);
}

TEST(SystemService, Parameters) {
    // A language is taken only when the whole text is digits and the number is at most 29: "007"
    // gives 7, while "30", "5x", "+5" and a number past the integer range fall back to 1.
    const struct {
        const char* value;  // null: unset
        int32_t language;
    } languages[] = {{nullptr, 1}, {"5", 5}, {"0", 0}, {"29", 29}, {"30", 1}, {"5x", 1},
                     {"+5", 1},    {"", 1},  {" 5", 1}, {"007", 7}, {"99999999999999999999", 1}};
    for (const auto& c : languages) {
        if (c.value)
            setenv("VARDENNE_LANGUAGE", c.value, 1);
        else
            unsetenv("VARDENNE_LANGUAGE");
        int32_t value = -1;
        EXPECT_EQ(system_param(1, &value), 0);
        EXPECT_EQ(value, c.language) << (c.value ? c.value : "unset");
    }
    unsetenv("VARDENNE_LANGUAGE");
    const struct {
        int32_t id, value;
    } fixed[] = {{2, 1}, {3, 1}, {5, 0}, {7, 0}, {1000, 1}};
    for (const auto& c : fixed) {
        int32_t value = -1;
        EXPECT_EQ(system_param(c.id, &value), 0);
        EXPECT_EQ(value, c.value) << c.id;
    }
    EXPECT_EQ(system_param(1, nullptr), kSystemErrorArgument);

    // POSIX TZ offsets count westward, so XXX3:30 gives -210 minutes. Seconds are cut towards
    // zero: 1 minute 59 seconds east gives 1, and 59 seconds west gives 0.
    const struct {
        const char* zone;
        int32_t minutes;
    } zones[] = {{"XXX3:30", -210}, {"UTC0", 0}, {"XXX-5:45", 345}, {"XXX0:00:59", 0}, {"XXX-0:01:59", 1}};
    for (const auto& z : zones) {
        setenv("TZ", z.zone, 1);
        tzset();
        int32_t value = 12345;
        EXPECT_EQ(system_param(4, &value), 0);
        EXPECT_EQ(value, z.minutes) << z.zone;
    }
    unsetenv("TZ");
    tzset();

    // system_status is expected to zero 12 bytes; the marker in byte 12 shows that it goes no
    // further.
    uint8_t status[16];
    std::memset(status, 0xFF, sizeof(status));
    EXPECT_EQ(system_status(status), 0);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(status[i], 0);
    EXPECT_EQ(status[12], 0xFF);
    EXPECT_EQ(system_status(nullptr), kSystemErrorArgument);
    EXPECT_EQ(system_event(status), kSystemErrorNoEvent);
    uint8_t area[8];
    std::memset(area, 0xFF, sizeof(area));
    EXPECT_EQ(safe_area(area), 0);
    float ratio;
    std::memcpy(&ratio, area, 4);
    EXPECT_EQ(ratio, 1.0f);
    EXPECT_EQ(area[4], 0xFF);
    EXPECT_EQ(safe_area(nullptr), kSystemErrorArgument);
}

// Each call runs in a child process, since it is expected to end the process with exit code 21.
TEST(SystemServiceDeathTest, UnsupportedParameterStops) {
    int32_t value;
    EXPECT_EXIT(system_param(6, &value), testing::ExitedWithCode(21), "STOP: unsupported system parameter 6\n");
    EXPECT_EXIT(system_param(-1, &value), testing::ExitedWithCode(21), "STOP: unsupported system parameter -1\n");
}

TEST(ServicesTable, EveryRowResolvesThroughItsImportName) {
    size_t rows = 0;
    for (size_t i = 0; i < table_size(); ++i) {
        const auto* row = runtime::import_names::find_symbol(table_name(i));
        ASSERT_NE(row, nullptr) << table_name(i);
        EXPECT_NE(runtime_services_resolve(std::string(row->import_name).c_str()), nullptr) << table_name(i);
        ++rows;
    }
    // Has to change together with the number of rows in the table.
    EXPECT_EQ(rows, 251u);
    EXPECT_EQ(runtime_services_resolve("AAAAAAAAAAA#libSceUserService"), nullptr);
}

TEST(ServicesIds, CountUpFromOne) {
    reset_for_tests();
    EXPECT_EQ(next_id(), 1);
    EXPECT_EQ(next_id(), 2);
    EXPECT_NE(net_errno(), nullptr);
}

}  // namespace
