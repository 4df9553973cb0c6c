#pragma once
// Shared by the source files of the application data object; not for other units.

#include "cbAppData.h"

#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

// Listens on the single-instance socket and hands each copy-data record that arrives to the
// application data object's OnCopyData handler.
class TInstanceServer {
public:
  explicit TInstanceServer(TAppData& Owner);
  ~TInstanceServer();
  TInstanceServer(const TInstanceServer&) = delete;
  TInstanceServer& operator=(const TInstanceServer&) = delete;

  // Takes the socket at Path, replacing one that no live process answers on. False when a live
  // process holds it or the socket cannot be made.
  [[nodiscard]] bool Listen(const QString& Path);
  const QString& Path() const { return FPath; }

  // Runs the handler on one record and sets its answer; errors of the handler are logged.
  void Deliver(TCopyDataMessage& Msg);

private:
  void Accept();
  void Serve(QLocalSocket* Socket);

  TAppData& FOwner;
  QString FPath;
  std::unique_ptr<QLocalServer> FServer;
};

// Asks the application to quit once its event loop runs (at once when it already runs).
void RequestApplicationQuit();
