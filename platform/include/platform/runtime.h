#pragma once

// Stand-in for the runtime's class objects: a loadable bundle's executable exposes its principal
// class under the class's plain name, and whoever loads the bundle (the operating system, here
// the front end or a test) makes instances through it.

#include <memory>

namespace platform {

namespace fileprovider {
struct FileProviderDomain;
}

// NSObject: the root of every class a bundle can expose.
class Object {
  public:
    virtual ~Object();
};

// A class as the runtime knows it. Each initializer is null when the class has none.
struct Class {
    const char* name;
    // init: a Finder Sync extension's principal class.
    std::shared_ptr<Object> (*init)();
    // initWithDomain: a file-provider extension's principal class, one instance per domain.
    std::shared_ptr<Object> (*initWithDomain)(const fileprovider::FileProviderDomain& domain);
};

}  // namespace platform

// Exposes a class object under its plain (unmangled) name, as the runtime looks it up:
//   PLATFORM_EXPORT_CLASS const platform::Class FinderSync = {...};
#define PLATFORM_EXPORT_CLASS extern "C" __attribute__((visibility("default")))
