#pragma once

// GNOME Files' side of an extension module, for tests and benchmarks: loads the built module as
// GNOME Files does (initialize, list its types, make its provider), a file information object with
// a URI that records the emblems it gets and the invalidations, and the completion closure GNOME
// Files hands to update_file_info. Everything runs on the calling thread's main context, which
// `pumpUntil` turns.

#include <gio/gio.h>
#include <glib-object.h>
#include <gmodule.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace nautilusfake {

// ---- A file as GNOME Files shows it ----

struct FileInfo {
    GObject parent;
    char* uri;
    gboolean directory;
    std::vector<std::string>* emblems;
    int invalidated;
};

GType fileInfoType();

// A file information object for `uri`; the caller holds the one reference.
NautilusFileInfo* newFile(const std::string& uri, bool directory = false);
// The same for a local path.
NautilusFileInfo* newLocalFile(const std::string& path, bool directory = false);
FileInfo* fields(NautilusFileInfo* file);

// ---- The completion GNOME Files waits for ----

struct Completion {
    bool called = false;
    NautilusOperationHandle* handle = nullptr;
    NautilusOperationResult result = NAUTILUS_OPERATION_FAILED;
    GClosure* closure = nullptr;

    Completion();
    ~Completion();
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
};

// ---- The module ----

struct Module {
    GModule* library = nullptr;
    GTypeModule* typeModule = nullptr;
    void (*initialize)(GTypeModule*) = nullptr;
    void (*shutdown)() = nullptr;
    void (*listTypes)(const GType**, int*) = nullptr;
    void (*setBadgeBound)(unsigned) = nullptr;
    void (*setReaskAfter)(unsigned) = nullptr;
    std::string error;
};

// Opens the module at `path` once for the process (its types stay registered).
Module& loadModule(const std::string& path);

// A provider object of the module's one type (initialize first); the caller holds the reference.
GObject* newProvider(Module& module);

// Turns the default main context until `done` holds or `bound` passes; the last value of `done`.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);
// Turns it for `span`, for checks that something does not happen.
void pumpFor(std::chrono::milliseconds span);

}  // namespace nautilusfake
