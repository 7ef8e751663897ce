// Starts the file-provider extension for a few domains against a small in-process host on a real
// socket in a temporary group container, and prints what each domain's hello settled.

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "fake_host.h"
#include "platform/foundation.h"
#include "providerkit/messages.h"
#include "qelfiles/extension.h"
#include "replies.h"

namespace {

constexpr const char* groupId = "group.com.quorvane.drive";

std::string infoPlist() {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.quorvane.drive.provider</string>
<key>NSExtensionPrincipalClass</key><string>FileProviderExtension</string>
<key>QelDriveAppGroup</key><string>)") +
           groupId + "</string>\n</dict></plist>\n";
}

std::string entitlementsPlist() {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>com.apple.security.app-sandbox</key><true/>
<key>com.apple.security.application-groups</key><array><string>)") +
           groupId + "</string></array>\n</dict></plist>\n";
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep printed lines in order with the log lines
    testsupport::TempDir root;
    platform::Bundle bundle = platform::Bundle::fromPropertyLists(infoPlist(), entitlementsPlist());
    platform::FileManager files(bundle, root.path());
    auto container = files.containerURLForSecurityApplicationGroupIdentifier(groupId);
    if (!container) {
        std::fprintf(stderr, "no container for %s\n", groupId);
        return 1;
    }

    // The host serves two domains, one of them read-only, and answers anything else with ok.
    testsupport::FakeHost host((*container / "provider.sock").string());
    host.setResponder([](const std::string& line) -> std::string {
        if (line.find(R"("op":"hello")") == std::string::npos) return testsupport::okReply(line);
        return "{\"id\":" + std::to_string(testsupport::requestId(line)) +
               R"(,"ok":true,"domains":[{"domain":"personal","writable":true},)"
               R"({"domain":"archive","writable":false}]})"
               "\n";
    });

    std::printf("host listening at %s\n", host.path().c_str());
    for (std::string domain : {"personal", "archive", "team"}) {
        auto extension = qelfiles::FileProviderExtension::create({domain, domain}, bundle, files);
        // Replies come back in order on one connection, so once a later request is answered the
        // hello reply has been handled.
        auto answered = std::make_shared<std::promise<void>>();
        extension->client()->call(
            providerkit::request::item(domain, "root"),
            [answered](providerkit::ProviderReply) { answered->set_value(); });
        answered->get_future().wait();
        std::printf("domain %-9s writable: %s\n", domain.c_str(),
                    extension->writable() ? "yes" : "no (read-only)");
        extension->invalidate();
    }
    return 0;
}
