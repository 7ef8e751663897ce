#pragma once

// Stand-in for AppKit menus: a menu of items, each with a title, an action selector and a target
// that the selector is sent to when the user picks the item.

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime.h"

namespace platform::appkit {

// An action's runtime name, "viewOnWeb:" for example.
using Selector = std::string;

class MenuItem;

// An object that answers action selectors.
class Responder : public Object {
  public:
    // Runs the action named `selector` with the item that sent it; false when this object has
    // no such action.
    virtual bool perform(const Selector& selector, const MenuItem& sender) = 0;
};

class MenuItem {
  public:
    MenuItem(std::string title, Selector action, std::string keyEquivalent)
        : title_(std::move(title)),
          action_(std::move(action)),
          keyEquivalent_(std::move(keyEquivalent)) {}

    const std::string& title() const { return title_; }
    const Selector& action() const { return action_; }
    const std::string& keyEquivalent() const { return keyEquivalent_; }

    // Held weakly, as AppKit holds targets.
    void setTarget(std::weak_ptr<Responder> target) { target_ = std::move(target); }
    std::shared_ptr<Responder> target() const { return target_.lock(); }

    // What picking the item does: sends its action to its target. False when the target is gone
    // or does not answer the action.
    bool sendAction() const {
        auto target = target_.lock();
        return target && target->perform(action_, *this);
    }

  private:
    std::string title_;
    Selector action_;
    std::string keyEquivalent_;
    std::weak_ptr<Responder> target_;
};

class Menu {
  public:
    explicit Menu(std::string title) : title_(std::move(title)) {}

    const std::string& title() const { return title_; }
    void addItem(std::shared_ptr<MenuItem> item) { items_.push_back(std::move(item)); }
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

  private:
    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace platform::appkit
