#include "files_session.h"

#include <utility>

#include "awaited.h"
#include "frontend.h"
#include "platform/dispatch.h"
#include "platform/fileprovider/errors.h"
#include "platform/log.h"
#include "platform/uttype.h"

namespace qeldrive::files {

namespace {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;

// One answer that a completion or observer hands over from whatever thread it runs on.
template <class T>
class Pending {
  public:
    void set(T value) { answer_.set(std::move(value)); }

    // The answer, or none when none came within the bound. `progress`, when given, is shown to
    // `watcher` about ten times a second while waiting.
    std::optional<T> wait(const std::shared_ptr<platform::Progress>& progress,
                          const Session::ProgressWatcher& watcher) {
        if (!progress || !watcher) return answer_.waitFor(answerBound);
        return answer_.waitFor(answerBound, 100ms, [&] { watcher(*progress); });
    }

  private:
    Awaited<T> answer_;
};

// A result as the change completions hand it over.
using ItemAnswer = Result<ItemPointer>;

// An error wins even if an item came along with it. No error and no item counts as a success
// holding a null pointer, which is why modify and remove test the pointer as well.
ItemAnswer itemAnswer(ItemPointer item, std::optional<Error> error) {
    if (error) return std::move(*error);
    return ItemAnswer(std::move(item));
}

// Makes the path independent of the working directory and removes "." and ".." by text alone,
// without resolving links: "../a/./b.txt" seen from /tmp becomes /a/b.txt.
platform::URL fileURL(const std::filesystem::path& path) {
    return platform::URL::fileURLWithPath(std::filesystem::absolute(path).lexically_normal());
}

// Installed as the log sink while it lives: passes every line on to the sink it replaced and keeps
// the first error the extension logs. A materialized report gives the framework no error to
// receive, so the extension's log is the only word of a report that was not made.
class ExtensionErrorWatch final : public platform::LogSink {
  public:
    static std::shared_ptr<ExtensionErrorWatch> install() {
        auto watch = std::make_shared<ExtensionErrorWatch>();
        // Held across the swap: a line logged meanwhile waits for the sink to pass it on, so
        // lines keep their order. No logging thread holds the log's own lock while it writes.
        std::lock_guard lock(watch->mutex_);
        watch->next_ = platform::setLogSink(watch);
        return watch;
    }
    // Puts the replaced sink back; the first error logged until then, if any.
    std::optional<std::string> remove() {
        std::lock_guard lock(mutex_);
        platform::setLogSink(next_);
        return firstError_;
    }

    void write(const platform::LogEntry& entry) override {
        std::shared_ptr<platform::LogSink> next;
        {
            std::lock_guard lock(mutex_);
            if (entry.level == platform::LogLevel::error &&
                entry.subsystem == "com.quorvane.drive.provider" && entry.category == "extension" &&
                !firstError_) {
                firstError_ = entry.message;
            }
            next = next_;
        }
        if (next) next->write(entry);
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<platform::LogSink> next_;
    std::optional<std::string> firstError_;
};

}  // namespace

Error timedOut() {
    // The literal is the macOS number; the constant of that name has another value elsewhere, 110
    // on Linux for example. The describe function matches on this same pair.
    return Error{"NSPOSIXErrorDomain", 60, {}};  // ETIMEDOUT
}

// The reverse of wordFor. A word other than these three is taken as a raw identifier without any
// check.
ItemIdentifier identifierForWord(const std::string& word) {
    if (word == "root") return fp::ItemIdentifier::rootContainer();
    if (word == "workingSet") return fp::ItemIdentifier::workingSet();
    if (word == "trash") return fp::ItemIdentifier::trashContainer();
    return ItemIdentifier(word);
}

std::unique_ptr<Session> Session::open(const Options& options, std::string& error) {
    if (options.container) useContainer(*options.container);
    std::unique_ptr<Session> session(new Session);
    session->framework_ = FilesExtension::open(options.domain, error);
    if (!session->framework_) return nullptr;
    session->extension_ = &session->framework_->extension();
    session->actions_ = session->framework_->actions();
    return session;
}

std::optional<Error> Session::list(const ItemIdentifier& container,
                                   const std::function<void(const Items&)>& onPage) {
    auto made = extension_->enumerator(container, fp::Request{});
    if (!made) return made.error();
    std::shared_ptr<fp::FileProviderEnumerator> enumerator = std::move(made.value());
    std::optional<Error> failure;
    PageWalk walk;
    for (;;) {
        auto answer = std::make_shared<Pending<PageAnswer>>();
        enumerator->enumerateItems(
            std::make_shared<PageObserver>([answer](PageAnswer a) { answer->set(std::move(a)); }),
            walk.page());
        std::optional<PageAnswer> got = answer->wait(nullptr, nullptr);
        if (!got) {
            failure = timedOut();
            break;
        }
        if (!got->items.empty()) onPage(got->items);
        if (got->error) {
            failure = std::move(got->error);
            break;
        }
        const Result<bool> more = walk.advance(std::move(got->next));
        if (!more) {
            failure = more.error();
            break;
        }
        if (!more.value()) break;
    }
    enumerator->invalidate();
    return failure;
}

// A success may still hold a null pointer if the extension gave neither item nor error.
Result<ItemPointer> Session::item(const ItemIdentifier& identifier) {
    auto answer = std::make_shared<Pending<ItemAnswer>>();
    extension_->item(identifier, fp::Request{},
                     [answer](ItemPointer item, std::optional<Error> error) {
                         answer->set(itemAnswer(std::move(item), std::move(error)));
                     });
    // Two layers: the outer optional tells whether an answer came in time, the inner result
    // whether it was an item or an error. The other requests unwrap theirs the same way.
    std::optional<ItemAnswer> got = answer->wait(nullptr, nullptr);
    if (!got) return timedOut();
    return std::move(*got);
}

Result<Fetched> Session::fetch(const ItemIdentifier& identifier) {
    auto answer = std::make_shared<Pending<Result<Fetched>>>();
    // No version is named, which asks for the latest contents. The completion may run before this
    // call returns; wait then finds the answer at once and shows no progress.
    auto progress = extension_->fetchContents(
        identifier, std::nullopt, fp::Request{},
        [answer](std::optional<platform::URL> url, ItemPointer item, std::optional<Error> error) {
            if (error) {
                answer->set(std::move(*error));
            } else if (!url) {
                // Success without contents is no success for someone who asked for them.
                answer->set(fp::fileProviderError(fp::FileProviderErrorCode::cannotSynchronize));
            } else {
                answer->set(Fetched{std::move(*url), std::move(item)});
            }
        });
    std::optional<Result<Fetched>> got = answer->wait(progress, watcher_);
    if (!got) return timedOut();
    return std::move(*got);
}

Result<ItemPointer> Session::createFile(const ItemIdentifier& parent,
                                        const std::filesystem::path& file,
                                        const std::string& name) {
    std::error_code ec;
    const bool directory = std::filesystem::is_directory(file, ec);
    const platform::UTType type =
        directory ? platform::UTType::folder() : fileTypeFor(file.filename().string());
    // The template's identifier is a placeholder: the item gets its real one from the answer.
    const TemplateItem itemTemplate(ItemIdentifier(""), parent, name, type);
    fp::ItemFields fields = fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier;
    std::optional<platform::URL> contents;
    if (!directory) {
        fields = fields | fp::ItemFields::contents;
        contents = fileURL(file);
    }
    auto answer = std::make_shared<Pending<ItemAnswer>>();
    auto progress = extension_->createItem(
        itemTemplate, fields, contents, fp::CreateItemOptions::none, fp::Request{},
        [answer](ItemPointer item, fp::ItemFields, bool, std::optional<Error> error) {
            answer->set(itemAnswer(std::move(item), std::move(error)));
        });
    std::optional<ItemAnswer> got = answer->wait(progress, watcher_);
    if (!got) return timedOut();
    return std::move(*got);
}

// Takes the same route as createFile does for a directory, but needs no local path and shows no
// progress.
Result<ItemPointer> Session::createFolder(const ItemIdentifier& parent, const std::string& name) {
    const TemplateItem itemTemplate(ItemIdentifier(""), parent, name, platform::UTType::folder());
    auto answer = std::make_shared<Pending<ItemAnswer>>();
    extension_->createItem(
        itemTemplate, fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier, std::nullopt,
        fp::CreateItemOptions::none, fp::Request{},
        [answer](ItemPointer item, fp::ItemFields, bool, std::optional<Error> error) {
            answer->set(itemAnswer(std::move(item), std::move(error)));
        });
    std::optional<ItemAnswer> got = answer->wait(nullptr, nullptr);
    if (!got) return timedOut();
    return std::move(*got);
}

// Only the parts set in `change` are announced as changed. A plain rename passes the filename
// field alone, no contents, and an item whose parent still comes from the looked-up one.
Result<ItemPointer> Session::modify(const ItemIdentifier& identifier, const Change& change) {
    Result<ItemPointer> current = item(identifier);
    if (!current) return current;
    if (!current.value()) return fp::fileProviderError(fp::FileProviderErrorCode::noSuchItem);
    // Lets the extension notice that the item changed since it was looked up. An item without a
    // version is sent with an empty one.
    const fp::ItemVersion baseVersion = current.value()->itemVersion().value_or(fp::ItemVersion{});
    fp::ItemFields fields = fp::ItemFields::none;
    if (change.filename) fields = fields | fp::ItemFields::filename;
    if (change.parent) fields = fields | fp::ItemFields::parentItemIdentifier;
    std::optional<platform::URL> contents;
    if (change.contents) {
        fields = fields | fp::ItemFields::contents;
        contents = fileURL(*change.contents);
    }
    const ChangedItem changed(current.value(), change.filename, change.parent);
    auto answer = std::make_shared<Pending<ItemAnswer>>();
    auto progress = extension_->modifyItem(
        changed, baseVersion, fields, contents, fp::ModifyItemOptions::none, fp::Request{},
        [answer](ItemPointer item, fp::ItemFields, bool, std::optional<Error> error) {
            answer->set(itemAnswer(std::move(item), std::move(error)));
        });
    std::optional<ItemAnswer> got =
        answer->wait(change.contents ? progress : nullptr, change.contents ? watcher_ : nullptr);
    if (!got) return timedOut();
    return std::move(*got);
}

// Looks the item up first for its version, so an unknown identifier already fails there. The
// recursive option lets a folder go together with what is in it.
std::optional<Error> Session::remove(const ItemIdentifier& identifier) {
    Result<ItemPointer> current = item(identifier);
    if (!current) return current.error();
    if (!current.value()) return fp::fileProviderError(fp::FileProviderErrorCode::noSuchItem);
    const fp::ItemVersion baseVersion = current.value()->itemVersion().value_or(fp::ItemVersion{});
    auto answer = std::make_shared<Pending<std::optional<Error>>>();
    extension_->deleteItem(identifier, baseVersion, fp::DeleteItemOptions::recursive, fp::Request{},
                           [answer](std::optional<Error> error) { answer->set(std::move(error)); });
    // The outer optional is empty on a timeout, while an empty inner one means the deletion
    // succeeded. Mixing up the two would report silence as success.
    std::optional<std::optional<Error>> got = answer->wait(nullptr, nullptr);
    if (!got) return timedOut();
    return std::move(*got);
}

// Has three outcomes: an error, an anchor, or a success without an anchor when the extension
// offers none. The enumerator is invalidated before the timeout test, so that happens on both
// paths.
Result<std::optional<fp::SyncAnchor>> Session::currentAnchor() {
    auto made = extension_->enumerator(fp::ItemIdentifier::workingSet(), fp::Request{});
    if (!made) return made.error();
    std::shared_ptr<fp::FileProviderEnumerator> enumerator = std::move(made.value());
    auto answer = std::make_shared<Pending<std::optional<fp::SyncAnchor>>>();
    enumerator->currentSyncAnchor(
        [answer](std::optional<fp::SyncAnchor> anchor) { answer->set(std::move(anchor)); });
    std::optional<std::optional<fp::SyncAnchor>> got = answer->wait(nullptr, nullptr);
    enumerator->invalidate();
    if (!got) return timedOut();
    return std::move(*got);
}

Result<ChangeBatch> Session::changes(const fp::SyncAnchor& from) {
    auto made = extension_->enumerator(fp::ItemIdentifier::workingSet(), fp::Request{});
    if (!made) return made.error();
    std::shared_ptr<fp::FileProviderEnumerator> enumerator = std::move(made.value());
    auto answer = std::make_shared<Pending<Result<ChangeBatch>>>();
    enumerator->enumerateChanges(std::make_shared<BatchObserver>([answer](Result<ChangeBatch>&& b) {
                                     answer->set(std::move(b));
                                 }),
                                 from);
    std::optional<Result<ChangeBatch>> got = answer->wait(nullptr, nullptr);
    enumerator->invalidate();
    if (!got) return timedOut();
    if (*got && got->value().moreComing && got->value().anchor == from) {
        return frontEndError(FrontEndErrorCode::cursorStuck);
    }
    return std::move(*got);
}

// Returns nullopt when the action succeeded; as in remove, the inner optional carries the
// extension's own error.
std::optional<Error> Session::performAction(const std::string& actionIdentifier,
                                            const std::vector<ItemIdentifier>& items) {
    if (!actions_) return Error{std::string(platform::cocoaErrorDomain), 3328, {}};  // unsupported
    auto answer = std::make_shared<Pending<std::optional<Error>>>();
    actions_->performAction(actionIdentifier, items, [answer](std::optional<Error> error) {
        answer->set(std::move(error));
    });
    std::optional<std::optional<Error>> got = answer->wait(nullptr, nullptr);
    if (!got) return timedOut();
    return std::move(*got);
}

std::optional<Error> Session::reportMaterialized(const std::vector<ItemIdentifier>& items) {
    Items set;
    set.reserve(items.size());
    for (const ItemIdentifier& id : items) {
        set.push_back(std::make_shared<const TemplateItem>(id, fp::ItemIdentifier::rootContainer(),
                                                           id.rawValue()));
    }
    framework_->manager().setMaterializedItems(std::move(set));
    auto watch = ExtensionErrorWatch::install();
    auto answer = std::make_shared<Pending<bool>>();
    extension_->materializedItemsDidChange([answer] { answer->set(true); });
    const bool answered = answer->wait(nullptr, nullptr).has_value();
    std::optional<std::string> logged = watch->remove();
    if (!answered) return timedOut();
    if (logged) {
        Error error = frontEndError(FrontEndErrorCode::notReported);
        error.userInfo[std::string(reasonKey)] = std::move(*logged);
        return error;
    }
    return std::nullopt;
}

}  // namespace qeldrive::files
