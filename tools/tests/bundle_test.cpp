// The two built extension bundles load as the operating system loads them: from the bundle folder,
// through the principal class their Info.plist names, with the group their entitlements list.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "activation_rule.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/extension.h"
#include "platform/finder/finder_sync.h"
#include "platform/foundation.h"
#include "providerkit/messages.h"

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

// The file provider declares its custom actions as the framework reads them: one entry for each
// of its six actions, in their order, under the identifiers it accepts, each with a title and a
// rule a file manager playing Finder understands.
TEST(FileProviderActions, EachOfTheSixIsDeclaredWithATitleAndAnUnderstoodRule) {
    const platform::Bundle bundle =
        platform::Bundle::atPath(std::string(QELDRIVE_PLUGINS) + "/QelDriveFiles.appex");
    const auto extension = bundle.objectForInfoDictionaryKey("NSExtension");
    ASSERT_TRUE(extension);
    const platform::PropertyValue* actions = extension->find("NSExtensionFileProviderActions");
    ASSERT_TRUE(actions);
    ASSERT_EQ(actions->items.size(), providerkit::allFinderActions.size());
    for (std::size_t i = 0; i < actions->items.size(); ++i) {
        const platform::PropertyValue& a = actions->items[i];
        const auto* id = a.find("NSExtensionFileProviderActionIdentifier");
        const auto* title = a.find("NSExtensionFileProviderActionName");
        const auto* rule = a.find("NSExtensionFileProviderActionActivationRule");
        ASSERT_TRUE(id && title && rule);
        SCOPED_TRACE(id->string);
        EXPECT_EQ(id->string, providerkit::identifier(providerkit::allFinderActions[i]));
        EXPECT_FALSE(title->string.empty());
        EXPECT_TRUE(qeldrive::ActivationRule::parse(rule->string)) << rule->string;
    }
}

}  // namespace
