// The two built extension bundles load as the operating system loads them: from the bundle folder,
// through the principal class their Info.plist names, with the group their entitlements list.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/extension.h"
#include "platform/finder/finder_sync.h"
#include "platform/foundation.h"

namespace {

struct BuiltBundle {
    const char* name;
    const char* principalClass;
    bool perDomain;  // made once per file-provider domain, else once
};

class BundleTest : public ::testing::TestWithParam<BuiltBundle> {};

TEST_P(BundleTest, LoadsThroughThePrincipalClassItsInfoPlistNames) {
    const BuiltBundle& b = GetParam();
    platform::Bundle bundle =
        platform::Bundle::atPath(std::string(QELDRIVE_PLUGINS) + "/" + b.name + ".appex");
    EXPECT_EQ(bundle.principalClassName(), b.principalClass);
    auto group = bundle.objectForInfoDictionaryKey("QelDriveAppGroup");
    ASSERT_TRUE(group && group->isString());
    EXPECT_EQ(group->string, "group.com.quorvane.drive");
    EXPECT_EQ(bundle.applicationGroups(), std::vector<std::string>{"group.com.quorvane.drive"});

    ASSERT_EQ(bundle.load(), std::nullopt);
    const platform::Class* cls = bundle.principalClass();
    ASSERT_NE(cls, nullptr);
    EXPECT_STREQ(cls->name, b.principalClass);
    EXPECT_EQ(cls->init == nullptr, b.perDomain);
    EXPECT_EQ(cls->initWithDomain != nullptr, b.perDomain);
}

INSTANTIATE_TEST_SUITE_P(Built, BundleTest,
                         ::testing::Values(BuiltBundle{"QelDriveFiles", "FileProviderExtension",
                                                       true},
                                           BuiltBundle{"QelDriveFinder", "FinderSync", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
