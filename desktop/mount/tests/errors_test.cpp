// The one table from the extension's errors to what a file-system call answers.

#include "errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

struct Case {
    const char* domain;
    std::int64_t code;
    int expected;
};

// Domain and code are looked up as a pair: 513 gives EACCES in NSCocoaErrorDomain but EIO in
// NSFileProviderErrorDomain.
TEST(MountErrors, EachErrorOfTheFrameworkHasItsErrno) {
    // A positive POSIX code is expected back unchanged, as with ETIMEDOUT. Codes 0 and -5 must
    // become EIO: Status reads 0 as done, so passing it through would turn a failure into a
    // success.
    const Case cases[] = {
        {"NSFileProviderErrorDomain", -1005, ENOENT},
        {"NSFileProviderErrorDomain", -1000, EACCES},
        {"NSFileProviderErrorDomain", -1004, EHOSTDOWN},
        {"NSFileProviderErrorDomain", -1003, EDQUOT},
        {"NSFileProviderErrorDomain", -1001, EEXIST},
        {"NSFileProviderErrorDomain", -2010, EPERM},
        {"NSFileProviderErrorDomain", -2005, EIO},
        {"NSFileProviderErrorDomain", -1002, EIO},
        {"NSCocoaErrorDomain", 513, EACCES},
        {"NSCocoaErrorDomain", 257, EACCES},
        {"NSCocoaErrorDomain", 642, EROFS},
        {"NSCocoaErrorDomain", 640, ENOSPC},
        {"NSCocoaErrorDomain", 516, EEXIST},
        {"NSCocoaErrorDomain", 4, ENOENT},
        {"NSCocoaErrorDomain", 260, ENOENT},
        {"NSCocoaErrorDomain", 512, EIO},
        {"NSPOSIXErrorDomain", ETIMEDOUT, ETIMEDOUT},
        {"NSPOSIXErrorDomain", 0, EIO},
        {"NSPOSIXErrorDomain", -5, EIO},
        // The same code in another domain is another error.
        {"com.quorvane.drive.qeldrive", -1005, EIO},
        {"NSFileProviderErrorDomain", 513, EIO},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ lets the loop go on after a mismatch, and the streamed domain and code tell
        // which row failed, since the rows share this one check.
        EXPECT_EQ(qeldrive::mount::errnoFor(platform::Error{c.domain, c.code, {}}), c.expected)
            << c.domain << " " << c.code;
    }
}

}  // namespace
