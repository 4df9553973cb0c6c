#pragma once
// Desktop services: the user's documents and temporary folders, opening a folder or an address
// with the desktop, and showing a file selected in the file manager.
//
// Every desktop action goes through one process-wide hook so that tests (and tools without a
// desktop) can see the requests without starting anything. The default hook does nothing and
// reports failure unless a windowed QGuiApplication runs on a real display.

#include "GlobalHook.h"

#include <QString>
#include <QUrl>

#include <vector>

// The user's documents folder as the desktop reports it (no trailing '/'); empty when there is
// none. The folder need not exist.
QString DocumentsPath();

// The temporary folder (no trailing '/').
QString TempPath();

enum TShellAction {
  saOpen,    // open a folder, a file or an address with the desktop's default handler
  saShowItem // show a local file or folder selected in the file manager
};

struct RShellRequest {
  TShellAction Action = saOpen;
  QUrl Url; // for saShowItem always a local file URL of an existing, absolute path
};

// Carries out a request; true when the desktop reports success. Must not block for long.
using TShellHookSlot = TGlobalHook<bool(const RShellRequest& Request)>;
using TShellHook = TShellHookSlot::THook;

// The process's desktop hook; its default is described at the top.
TShellHookSlot& ShellHookSlot();

// Installs a hook and returns the one it replaces; an empty hook restores the default.
TShellHook SetShellHook(TShellHook Hook);

// Opens Url with the desktop; false for an empty or invalid address or when the desktop fails.
[[nodiscard]] bool ShellOpenUrl(const QUrl& Url);

// Opens a local folder (or file) with the desktop; false for an empty name.
[[nodiscard]] bool ShellOpenFolder(const QString& Folder);

// Shows Path selected in the file manager: through the freedesktop file-manager interface where
// one answers, otherwise by opening the folder that holds it. False for an empty or missing
// path, without asking the desktop.
[[nodiscard]] bool ShellShowItem(const QString& Path);

// Records every request made while it lives, answers each with a fixed result, and puts the
// previous hook back when it goes.
class TShellCapture {
public:
  explicit TShellCapture(bool Result = true);

  const std::vector<RShellRequest>& Requests() const { return FRequests; }
  void SetResult(bool Result) { FResult = Result; }

private:
  std::vector<RShellRequest> FRequests;
  bool FResult;
  TShellHookSlot::TScope FScope;
};
