// The Content-Disposition file name of relay-server uploads: a file name must never be able to
// end the header line and add headers of its own.
#include <gtest/gtest.h>

#include <string>

#include "CorvaneRelayWrite.h"

namespace {

TEST(CorvaneRelayWriteTest, DispositionFileNameEscapesOnlyControlBytes)
{
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"report.pdf", "report.pdf"},
        {"My photo (1).png", "My photo (1).png"},
        {"a\r\nX-Injected: 1", "a%0d%0aX-Injected: 1"},
        {std::string("\x01\x1f\x7f", 3), "%01%1f%7f"},
        {"%41 stays", "%41 stays"},
        {"caf\xc3\xa9\xff", "caf\xc3\xa9\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, std::string(DispositionFileName(c.name.c_str()).GetString())) << c.name;
    }
}

}  // namespace
