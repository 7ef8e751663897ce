#pragma once

// The QelDriveFiles extension as the FileProvider framework holds it for one domain: the bundle
// loaded, the domain's manager registered, one instance made. Each call below makes one framework
// call and waits (bounded) for its answer, handing back what the extension handed back. Nothing
// here prints: `qeldrive files` and the demo format the results themselves.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enumeration.h"
#include "files_extension.h"
#include "platform/error.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/manager.h"
#include "platform/progress.h"
#include "platform/url.h"

namespace qeldrive::files {

using platform::Error;
using platform::Result;
using platform::fileprovider::ItemIdentifier;
using platform::fileprovider::ItemPointer;
using platform::fileprovider::Items;

// How long any one answer of the extension is waited for.
inline constexpr std::chrono::milliseconds answerBound = std::chrono::seconds(60);

// What a wait that ran out reports: the POSIX "timed out".
Error timedOut();

using qeldrive::frontEndError;
using qeldrive::FrontEndErrorCode;
using qeldrive::frontEndErrorDomain;
using qeldrive::pageBound;
using qeldrive::reasonKey;

// The framework's identifier for a word of the command line: "root", "workingSet" and "trash"
// stand for the reserved containers, anything else is taken as the raw value.
ItemIdentifier identifierForWord(const std::string& word);

using qeldrive::TemplateItem;

struct Fetched {
    platform::URL url;
    ItemPointer item;  // may be null
};

using qeldrive::ChangeBatch;

// What a modification changes; exactly one of them is set.
struct Change {
    std::optional<std::string> filename;
    std::optional<ItemIdentifier> parent;
    std::optional<std::filesystem::path> contents;
};

class Session {
  public:
    struct Options {
        std::optional<std::filesystem::path> container;  // none: the platform's own placement
        std::string domain = "personal";
    };
    // Called about ten times a second while a transfer is waited for, with its progress.
    using ProgressWatcher = std::function<void(const platform::Progress&)>;

    // Loads the extension and makes its instance for the domain; null with `error` saying why.
    static std::unique_ptr<Session> open(const Options& options, std::string& error);
    // Invalidates the instance, lets work already queued run out and unregisters the manager.
    ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void setProgressWatcher(ProgressWatcher watcher) { watcher_ = std::move(watcher); }

    // Every item of a container, page by page from the first page sorted by name: `onPage` gets
    // each page as it arrives. The error, if the listing failed (pages already handed on stay);
    // a next page equal to the page just asked for, or a listing past `pageBound` pages, fails
    // it rather than going on for ever.
    std::optional<Error> list(const ItemIdentifier& container,
                              const std::function<void(const Items&)>& onPage);
    Result<ItemPointer> item(const ItemIdentifier& identifier);
    Result<Fetched> fetch(const ItemIdentifier& identifier);
    // A file (or, for a directory, a folder) named `name` in `parent` with the contents of `file`.
    Result<ItemPointer> createFile(const ItemIdentifier& parent, const std::filesystem::path& file,
                                   const std::string& name);
    Result<ItemPointer> createFolder(const ItemIdentifier& parent, const std::string& name);
    // Looks the item up for its current state and version, then changes it on top of that.
    Result<ItemPointer> modify(const ItemIdentifier& identifier, const Change& change);
    // Looks the item up for its version, then deletes it with everything inside.
    std::optional<Error> remove(const ItemIdentifier& identifier);
    // The working set's current anchor, or none when the extension gave none.
    Result<std::optional<platform::fileprovider::SyncAnchor>> currentAnchor();
    // One batch of the working set's changes since `from`. A batch with more coming whose anchor
    // is still `from` fails: asking again from there would get the same batch for ever.
    Result<ChangeBatch> changes(const platform::fileprovider::SyncAnchor& from);
    std::optional<Error> performAction(const std::string& actionIdentifier,
                                       const std::vector<ItemIdentifier>& items);
    // Makes `items` the materialized set and tells the extension it changed. Fails with
    // `notReported` when the extension logged an error meanwhile: it then sent no report.
    std::optional<Error> reportMaterialized(const std::vector<ItemIdentifier>& items);

  private:
    Session() = default;

    std::unique_ptr<FilesExtension> framework_;
    platform::fileprovider::ReplicatedExtension* extension_ = nullptr;
    platform::fileprovider::CustomAction* actions_ = nullptr;
    ProgressWatcher watcher_;
};

}  // namespace qeldrive::files
