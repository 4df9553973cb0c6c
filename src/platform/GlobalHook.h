#pragma once
// A process-wide hook: one replaceable function that code below the window calls without knowing
// who serves it (the message box, the log, the desktop, starting a process). The window, the
// application object or a test installs its own and puts the previous one back when done; while
// none is installed, the default runs.

#include <functional>
#include <mutex>
#include <utility>

template <typename Signature> class TGlobalHook;

template <typename Result, typename... Args> class TGlobalHook<Result(Args...)> {
public:
  using THook = std::function<Result(Args...)>;

  explicit TGlobalHook(THook Default) : FDefault(std::move(Default)), FHook(FDefault) {}
  TGlobalHook(const TGlobalHook&) = delete;
  TGlobalHook& operator=(const TGlobalHook&) = delete;

  // Installs Hook and returns the one it replaces; an empty Hook restores the default.
  THook Set(THook Hook) {
    std::lock_guard lock(FLock);
    THook previous = std::move(FHook);
    FHook = Hook ? std::move(Hook) : FDefault;
    return previous;
  }

  // Runs the installed hook on the caller's thread. It is called outside the lock: a hook may
  // show a box that runs an event loop, and that may call or replace the hook again.
  Result operator()(Args... Arguments) const {
    THook hook;
    {
      std::lock_guard lock(FLock);
      hook = FHook;
    }
    return hook(std::forward<Args>(Arguments)...);
  }

  // Installs a hook while it lives and puts the previous one back when it goes, so that scopes
  // nest like a stack. An owner that keeps one as a member declares it last: the hook must be
  // gone before the data it writes to.
  class TScope {
  public:
    TScope(TGlobalHook& Owner, THook Hook) : FOwner(Owner), FPrevious(Owner.Set(std::move(Hook))) {}
    ~TScope() { FOwner.Set(std::move(FPrevious)); }
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;

  private:
    TGlobalHook& FOwner;
    THook FPrevious;
  };

private:
  const THook FDefault;
  mutable std::mutex FLock;
  THook FHook;
};
