// A proxy put in front of a running host's provider.sock, for the mount tests that count or
// change what the mount asks of the host.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "mount_support.h"
#include "proxy_host.h"

namespace endtoend {

// Moves the host's socket aside and listens in its place, forwarding every byte to it; `hook`
// sees (and may answer) each request line.
inline std::unique_ptr<testsupport::ProxyHost> interpose(const Drive& drive,
                                                         testsupport::ProxyHost::Hook hook) {
    const std::filesystem::path at = drive.container() / "provider.sock";
    const std::filesystem::path upstream = drive.container() / "upstream-provider.sock";
    std::filesystem::rename(at, upstream);
    auto proxy = std::make_unique<testsupport::ProxyHost>(
        at.string(), upstream.string(), testsupport::ProxyHost::Mode::faithful, std::move(hook));
    EXPECT_TRUE(proxy->listening()) << at;
    return proxy;
}

inline bool isFetch(const std::string& line) {
    return line.find("\"op\":\"fetch\"") != std::string::npos;
}

}  // namespace endtoend
