/*
 * Pins down the Status type: which code, code name and message each factory yields, and that a
 * status keeps its own copy of the text.
 */
#include "qor/base/status.h"

#include <gtest/gtest.h>

namespace {

using qor::Status;
using qor::StatusCode;

TEST(Status, FactoriesCarryCodeAndMessage) {
    struct Row {
        Status st;
        StatusCode code;
        // Expected codeName(). The last row uses 9, which has no name of its own and must read
        // "Unknown".
        const char* name;
    } rows[] = {
        {Status::success(), StatusCode::Ok, "OK"},
        {Status::invalidFormat("a"), StatusCode::InvalidFormat, "InvalidFormat"},
        {Status::unsupported("a"), StatusCode::Unsupported, "Unsupported"},
        {Status::corrupted("a"), StatusCode::Corrupted, "Corrupted"},
        {Status::ioError("a"), StatusCode::IOError, "IOError"},
        {Status(StatusCode(9), "a"), StatusCode(9), "Unknown"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.st.code(), r.code) << r.name;
        EXPECT_STREQ(r.st.codeName(), r.name);
        EXPECT_EQ(r.st.ok(), r.code == StatusCode::Ok) << r.name;
        // Success carries an empty message, not a null one.
        EXPECT_STREQ(r.st.message(), r.code == StatusCode::Ok ? "" : "a") << r.name;
    }
}

TEST(Status, CopiesItsMessage) {
    char buf[8] = "first";
    Status st(StatusCode::IOError, buf);
    // Changing the caller's buffer afterwards must not reach the stored message.
    buf[0] = 'X';
    EXPECT_STREQ(st.message(), "first");
    EXPECT_STREQ(Status(StatusCode::IOError, static_cast<const char*>(nullptr)).message(), "");
}

}  // namespace
