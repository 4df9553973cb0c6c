/*
 * Tests the in-memory log TRamLog: its binary file form of header, line records and trailer,
 * loading that appends and refuses a wrong header, the Add operations, observer calls with and
 * without a pop-up, text export, and how saves fail. Saves go through a temporary file, and every
 * test checks that none is left behind. Periodic and large saves are driven by TClockedRamLog,
 * whose clock the test moves, and land in a data folder the fixture makes unique per test.
 * TRecordingObserver records Populate and PopUpWindow calls, so each check sees exactly which
 * notifications an operation sent.
 */
#include "LogTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cbAppIdentity.h"
#include "cbLogRam.h"
#include "ccStreamBuff2.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using logtest::Line;
using namespace tarn::test;

namespace {

// TDateTime counts days, so one second is 1/86400 of a day.
constexpr double Second = 1.0 / 86400.0;

// Records the calls the log makes, in order.
class TRecordingObserver : public ILogObserver {
public:
  void Populate() override {
    // The log may call from other threads, so every access to Calls takes the mutex.
    std::lock_guard lock(Mutex);
    Calls.push_back("Populate");
  }
  void PopUpWindow() override {
    std::lock_guard lock(Mutex);
    Calls.push_back("PopUpWindow");
  }
  // Returns the calls so far and empties the list, so each check sees only those since the last
  // Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(Mutex);
    return std::exchange(Calls, {});
  }
  size_t Size() {
    std::lock_guard lock(Mutex);
    return Calls.size();
  }

private:
  std::mutex Mutex;
  std::vector<std::string> Calls;
};

// A log whose periodic-save clock the test sets; it starts at the log's creation time.
class TClockedRamLog : public TRamLog {
public:
  // The clock starts at the log's own last save time, so moving it on by N seconds makes N seconds
  // pass since that save.
  TClockedRamLog(bool ShowOnError, ILogObserver* Observer, bool MultiThreaded)
      : TRamLog(ShowOnError, Observer, MultiThreaded), Clock(LastSaveTime()) {}
  std::atomic<TDateTime> Clock;

protected:
  // The log reads this clock when it decides whether a periodic save is due.
  TDateTime CurrentTime() const override { return Clock.load(); }
};

// Gives each test its own application name and data folder.
class RamLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A new application name per test gives a new data folder, so one test's periodic and large
    // save files never meet another's.
    static int counter = 0;
    SetAppName(QStringLiteral("Log Test %1").arg(++counter));
    DataFolder = AppDataFolder(true);
  }
  QString Folder = tarn::test::NewTempFolder();
  QString DataFolder;
};

// The 17 bytes every saved log starts with; the mismatch cases below alter one part of it at a
// time.
const char* const HeaderHex = "72 46 75 51 07 00 00 00 54 52 61 6D 4C 6F 67 03 00";

QByteArray Padding() {
  // The fixed trailer written after the lines; the corrupt-file test treats a file's last 100
  // bytes as this.
  return QByteArray(TVexaBuffStream2::PaddingPattern, TVexaBuffStream2::PaddingSize);
}

QStringList TemporaryFiles(const QString& Folder) {
  // Hidden files are listed too, so any temporary file left by a save is found.
  return QDir(Folder).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
}

} // namespace

TEST_F(RamLogTest, FileBytesOfAnEmptyLogAndOfTwoLines) {
  TRamLog log(false, nullptr, false);
  const QString empty = Folder + QStringLiteral("empty.log");
  log.SaveToFile(empty);
  const QByteArray emptyBytes = FileBytes(empty);
  // 121 bytes: 17 of header, 4 of zero count and the 100-byte trailer.
  EXPECT_EQ(emptyBytes.size(), 121);
  EXPECT_EQ(emptyBytes, Hex(HeaderHex) + Hex("00 00 00 00") + Padding());

  log.Lines().Add(Line(QStringLiteral("Hi"), lvWarnings, 0, false, -1, 45352.75));
  log.Lines().Add(Line(QString::fromUtf8("\xC3\xA9"), lvErrors, 2, true, 0x0000FF, 0.5));
  const QString two = Folder + QStringLiteral("two.log");
  log.SaveToFile(two);
  // Between header and trailer, the records match the line stores' stream form byte for byte.
  EXPECT_EQ(FileBytes(two), Hex(HeaderHex) +
                                Hex("02 00 00 00"
                                    "02 00 00 00 48 69 05 00 00 00 00 00 00 00 00 FF FF FF FF"
                                    "00 00 00 00 18 25 e6 40 00 00 00 00 00 00 00 00 00"
                                    "02 00 00 00 C3 A9 06 00 00 00 02 00 00 00 01 FF 00 00 00"
                                    "00 00 00 00 00 00 e0 3f 00 00 00 00 00 00 00 00 00") +
                                Padding());
  // A successful save leaves no temporary file beside the target.
  EXPECT_TRUE(TemporaryFiles(Folder).isEmpty());
}

TEST_F(RamLogTest, SaveAndLoadReproduceEveryField) {
  TRamLog log(false, nullptr, false);
  log.AddInfo(QStringLiteral("info"));
  log.AddMsg(QStringLiteral("coloured"), 0x00FF00);
  log.AddBold(QString::fromUtf8("b\xC3\xB6ld \xE2\x82\xAC"));
  log.AddEmptyRow();
  log.Lines().Add(Line(QStringLiteral("indented"), lvDebug, 3, false, -1, -1.25));
  const QString path = Folder + QStringLiteral("log.bin");
  log.SaveToFile(path);

  TRecordingObserver observer;
  TRamLog loaded(false, &observer, false);
  ASSERT_TRUE(loaded.LoadFromFile(path));
  // A load notifies Populate once and never asks for the window.
  EXPECT_EQ(observer.Take(), std::vector<std::string>{"Populate"});
  // Count(false, lvDebug) counts every line, whatever its level.
  ASSERT_EQ(loaded.Count(false, lvDebug), 5);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(loaded.Lines().CopyItem(i), log.Lines().CopyItem(i)) << i;

  // Loading appends: the same file twice doubles the lines.
  ASSERT_TRUE(loaded.LoadFromFile(path));
  EXPECT_EQ(loaded.Count(false, lvDebug), 10);
  EXPECT_EQ(loaded.Lines().CopyItem(9).Indent, 3);

  // Saving over an existing file replaces it.
  loaded.Clear();
  loaded.SaveToFile(path);
  // The empty log's 121 bytes show the old, larger file was replaced, not written over in place.
  EXPECT_EQ(FileBytes(path).size(), 121);
  EXPECT_TRUE(TemporaryFiles(Folder).isEmpty());
}

TEST_F(RamLogTest, AddOperationsStoreLevelBoldColourAndCleanText) {
  TRamLog log(false, nullptr, false);
  struct Case {
    std::function<void()> Add;
    QString Msg;
    TLogVerbLvl Level;
    bool Bold;
    TColor Color;
  };
  const QString m = QStringLiteral("m");
  // Each CR and each LF becomes one space; AddMsgInt appends the number in decimal; AddEmptyRow
  // adds an empty lvInfos line.
  const Case cases[] = {
      {[&] { log.AddDebug(m); }, m, lvDebug, false, -1},
      {[&] { log.AddVerb(m); }, m, lvVerbose, false, -1},
      {[&] { log.AddHint(m); }, m, lvHints, false, -1},
      {[&] { log.AddInfo(m); }, m, lvInfos, false, -1},
      {[&] { log.AddImpo(m); }, m, lvImportant, false, -1},
      {[&] { log.AddWarn(m); }, m, lvWarnings, false, -1},
      {[&] { log.AddError(m); }, m, lvErrors, false, -1},
      {[&] { log.AddMsg(QStringLiteral("a\r\nb")); }, QStringLiteral("a  b"), lvInfos, false, -1},
      {[&] { log.AddMsg(QStringLiteral("\rx\n"), 0x112233); }, QStringLiteral(" x "), lvInfos,
       false, 0x112233},
      {[&] { log.AddBold(QStringLiteral("bold\n")); }, QStringLiteral("bold "), lvInfos, true, -1},
      {[&] { log.AddMsgInt(QStringLiteral("Count: "), 5); }, QStringLiteral("Count: 5"), lvInfos,
       false, -1},
      {[&] { log.AddMsgInt(QStringLiteral("a\nb="), -12); }, QStringLiteral("a b=-12"), lvInfos,
       false, -1},
      {[&] { log.AddEmptyRow(); }, QString(), lvInfos, false, -1},
  };
  for (const Case& c : cases) {
    const TDateTime before = Now();
    c.Add();
    const RLogLine line = log.Lines().CopyItem(log.Lines().Count() - 1);
    EXPECT_EQ(line.Msg, c.Msg);
    EXPECT_EQ(line.Level, c.Level) << c.Msg.toStdString();
    EXPECT_EQ(line.Bold, c.Bold) << c.Msg.toStdString();
    EXPECT_EQ(line.Color, c.Color) << c.Msg.toStdString();
    EXPECT_EQ(line.Indent, 0);
    // The stamp is taken at the add, never earlier than just before it.
    EXPECT_GE(line.Time, before);
  }
}

TEST_F(RamLogTest, ObserverIsToldAndShownAsTheLevelAsks) {
  TRecordingObserver observer;
  // With ShowOnError on, warnings and errors also ask for the window, after Populate.
  TRamLog log(true, &observer, false);
  using Calls = std::vector<std::string>;
  const Calls populate{"Populate"};
  const Calls populateAndShow{"Populate", "PopUpWindow"};

  log.AddWarn(QStringLiteral("w"));
  EXPECT_EQ(observer.Take(), populateAndShow);
  log.AddError(QStringLiteral("e"));
  EXPECT_EQ(observer.Take(), populateAndShow);
  for (auto add : {&TRamLog::AddDebug, &TRamLog::AddVerb, &TRamLog::AddHint, &TRamLog::AddInfo,
                   &TRamLog::AddImpo, &TRamLog::AddBold}) {
    (log.*add)(QStringLiteral("x"));
    EXPECT_EQ(observer.Take(), populate);
  }
  log.AddMsgInt(QStringLiteral("n"), 1);
  log.AddEmptyRow();
  EXPECT_EQ(observer.Take(), (Calls{"Populate", "Populate"}));
  // Clearing notifies as a change too.
  log.Clear();
  EXPECT_EQ(observer.Take(), populate);
  log.PopUpWindow();
  EXPECT_EQ(observer.Take(), Calls{"PopUpWindow"});

  // Once the flag is off, warnings and errors only populate.
  log.SetShowOnError(false);
  log.AddWarn(QStringLiteral("w"));
  log.AddError(QStringLiteral("e"));
  EXPECT_EQ(observer.Take(), (Calls{"Populate", "Populate"}));

  // A new observer replaces the old one; without one every notification is a no-op.
  TRecordingObserver second;
  // The first observer gets nothing from here on.
  log.RegisterLogObserver(&second);
  log.AddInfo(QStringLiteral("i"));
  EXPECT_EQ(observer.Size(), 0u);
  EXPECT_EQ(second.Take(), populate);
  log.UnregisterLogObserver();
  EXPECT_EQ(log.LogObserver(), nullptr);
  log.SetShowOnError(true);
  log.AddError(QStringLiteral("e"));
  log.NotifyLogObserverAndShow();
  log.Clear();
  EXPECT_EQ(second.Size(), 0u);

  // Freeing the log does not notify.
  {
    TRamLog dying(true, &second, false);
    dying.AddInfo(QStringLiteral("i"));
    // Take discards the add's Populate, so any call left in the list after the scope could only
    // come from the destructor.
    second.Take();
  }
  EXPECT_EQ(second.Size(), 0u);
}

TEST_F(RamLogTest, AnObserverMayWaitForAThreadThatLogs) {
  // The observer's first call waits for another thread that logs to the same log; the log holds
  // no lock of its own while it calls the observer, so that thread gets through.
  class TWaitingObserver : public ILogObserver {
  public:
    TRamLog* Log = nullptr;
    std::atomic<int> Calls{0};
    void Populate() override {
      if (++Calls == 1)
        std::thread([this] { Log->AddInfo(QStringLiteral("from the helper")); }).join();
    }
    void PopUpWindow() override {}
  } observer;
  TRamLog log(false, &observer, true);
  observer.Log = &log;
  log.AddInfo(QStringLiteral("first"));
  // Two calls: the first add's, and the helper's, made while the first call was still running.
  EXPECT_EQ(observer.Calls.load(), 2);
  // The first line is stored before the observer is called, so it comes first in the text.
  EXPECT_EQ(log.GetAsText(), QStringLiteral("first\r\nfrom the helper"));
}

TEST_F(RamLogTest, UnregisteringWaitsForCallsOnOtherThreadsButNotForItsOwn) {
  class TSlowObserver : public ILogObserver {
  public:
    std::atomic<bool> Inside{false};
    std::atomic<bool> Release{false};
    std::atomic<bool> Done{false};
    void Populate() override {
      Inside = true;
      while (!Release)
        std::this_thread::yield();
      Done = true;
    }
    void PopUpWindow() override {}
  } slow;
  TRamLog log(false, &slow, true);
  std::thread adder([&] { log.AddInfo(QStringLiteral("x")); });
  // Waits until the adder's thread is inside Populate before unregistering.
  while (!slow.Inside)
    std::this_thread::yield();
  std::thread releaser([&] {
    // The release comes only after 50 ms, so a return from UnregisterLogObserver with Done already
    // set shows that it waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow.Release = true;
  });
  log.UnregisterLogObserver(); // returns only once the call on the adder's thread has ended
  EXPECT_TRUE(slow.Done.load());
  adder.join();
  releaser.join();

  // An observer that unregisters itself from inside its own call.
  class TLeavingObserver : public ILogObserver {
  public:
    TRamLog* Log = nullptr;
    int Calls = 0;
    void Populate() override {
      ++Calls;
      // Unregistering from inside the call must not wait for itself, or this add would never
      // return.
      Log->UnregisterLogObserver();
    }
    void PopUpWindow() override {}
  } leaving;
  leaving.Log = &log;
  log.RegisterLogObserver(&leaving);
  log.AddInfo(QStringLiteral("y"));
  log.AddInfo(QStringLiteral("z"));
  // The second add finds no observer, so the count stays at one.
  EXPECT_EQ(leaving.Calls, 1);
  EXPECT_EQ(log.LogObserver(), nullptr);
}

TEST_F(RamLogTest, CountsAndTextExport) {
  TRamLog log(false, nullptr, false);
  // An empty log and a log of one empty row both give empty text.
  EXPECT_EQ(log.GetAsText(), QString());
  log.AddEmptyRow();
  EXPECT_EQ(log.GetAsText(), QString());
  log.Clear();

  log.AddInfo(QStringLiteral("a"));
  log.AddDebug(QString());
  log.AddError(QStringLiteral("b"));
  // Lines are joined by CR LF, with none after the last.
  EXPECT_EQ(log.GetAsText(), QStringLiteral("a\r\n\r\nb"));
  // Count(true, Level) counts only lines at that level or above: the Debug line drops out from
  // lvVerbose on.
  EXPECT_EQ(log.Count(false, lvErrors), 3);
  EXPECT_EQ(log.Count(true, lvDebug), 3);
  EXPECT_EQ(log.Count(true, lvVerbose), 2);
  EXPECT_EQ(log.Count(true, lvErrors), 1);

  const QString ascii = Folder + QStringLiteral("log.txt");
  log.SaveAsText(ascii);
  // Text that is all ASCII is saved as it is, without a byte order mark.
  EXPECT_EQ(FileBytes(ascii), QByteArray("a\r\n\r\nb"));
  log.AddWarn(QString::fromUtf8("\xC3\xA9"));
  log.SaveAsText(ascii);
  // Once a line needs more than ASCII, the file gets the UTF-8 byte order mark before UTF-8 text.
  EXPECT_EQ(FileBytes(ascii), Hex("EF BB BF") + QByteArray("a\r\n\r\nb\r\n\xC3\xA9"));
}

TEST_F(RamLogTest, HeaderMismatchLoadsNothing) {
  // One record holding a one-byte message, the "A" checked at the end.
  const QByteArray lines = Hex("01 00 00 00 01 00 00 00 41 03 00 00 00 00 00 00 00 00 FF FF FF FF"
                               "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  struct Case {
    const char* Name;
    const char* Header;
  };
  const Case cases[] = {
      {"version 2", "72 46 75 51 07 00 00 00 54 52 61 6D 4C 6F 67 02 00"},
      {"version 4", "72 46 75 51 07 00 00 00 54 52 61 6D 4C 6F 67 04 00"},
      {"other signature", "72 46 75 51 07 00 00 00 54 52 61 6D 4C 6F 78 03 00"},
      {"other magic", "72 46 75 52 07 00 00 00 54 52 61 6D 4C 6F 67 03 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const QString path = Folder + QStringLiteral("mismatch.log");
    PutFile(path, Hex(c.Header) + lines + Padding());
    TRecordingObserver observer;
    TRamLog log(false, &observer, false);
    log.AddInfo(QStringLiteral("present"));
    observer.Take();
    // A wrong header makes the load return false with no exception, no lines added and no
    // notification.
    EXPECT_FALSE(log.LoadFromFile(path));
    EXPECT_EQ(log.Count(false, lvDebug), 1);
    EXPECT_EQ(observer.Size(), 0u);
  }
  // The same lines under the right header load.
  const QString path = Folder + QStringLiteral("right.log");
  PutFile(path, Hex(HeaderHex) + lines + Padding());
  TRamLog log(false, nullptr, false);
  EXPECT_TRUE(log.LoadFromFile(path));
  EXPECT_EQ(log.Lines().CopyItem(0).Msg, QStringLiteral("A"));
}

TEST_F(RamLogTest, CorruptFilesRaiseClearErrorsAndKeepWhatWasRead) {
  TRamLog source(false, nullptr, false);
  source.AddInfo(QStringLiteral("one"));
  source.AddInfo(QStringLiteral("two"));
  const QString good = Folder + QStringLiteral("good.log");
  source.SaveToFile(good);
  const QByteArray bytes = FileBytes(good);
  // The lines end where the 100-byte trailer starts.
  const int linesEnd = bytes.size() - 100;

  QByteArray badPadding = bytes;
  // One byte changed inside the trailer.
  badPadding[linesEnd + 5] = '#';
  QByteArray hugeSignature = bytes;
  // Offset 4 is the header's signature length, and offset 17 is the line count just after the
  // header.
  hugeSignature.replace(4, 4, Hex("00 00 00 10"));
  QByteArray hugeCount = bytes;
  hugeCount.replace(17, 4, Hex("FF FF FF 7F"));

  struct Case {
    const char* Name;
    QByteArray Bytes;
    const char* ErrorClass;
    QString Message;
    int LinesKept;
  };
  const QString readError = QStringLiteral("Stream read error");
  // Each case names the error class, the start of its message and how many of the file's two lines
  // were kept; 21 + 37 + 5 is header and count, the whole "one" record and five bytes of the next,
  // so one line is kept.
  const Case cases[] = {
      {"empty file", QByteArray(), "EReadError", readError, 0},
      {"cut inside the signature's length", bytes.left(6), "EReadError", readError, 0},
      {"cut inside the version", bytes.left(16), "EReadError", readError, 0},
      {"cut inside the signature", bytes.left(10), "EAssertionFailed", QString(), 0},
      {"cut inside the lines", bytes.left(21 + 37 + 5), "EReadError", readError, 1},
      {"cut inside the padding", bytes.left(linesEnd + 50), "EReadError", readError, 2},
      {"count beyond the lines", hugeCount, "EReadError", readError, 2},
      {"padding does not match", badPadding, "Exception", QStringLiteral("Invalid checkpoint!!"),
       2},
      {"signature longer than the file", hugeSignature, "EAssertionFailed", QString(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const QString path = Folder + QStringLiteral("bad.log");
    PutFile(path, c.Bytes);
    TRecordingObserver observer;
    TRamLog log(false, &observer, false);
    log.AddError(QStringLiteral("present"));
    observer.Take();
    // Any Exception is caught so that its class name can be compared, whichever class it is.
    ExpectError<Exception>([&] { (void)log.LoadFromFile(path); },
                           [&](const Exception& e) {
                             EXPECT_EQ(e.ClassName(), QString::fromLatin1(c.ErrorClass));
                             EXPECT_TRUE(e.Message().startsWith(c.Message))
                                 << e.Message().toStdString();
                           });
    ASSERT_EQ(log.Count(false, lvDebug), 1 + c.LinesKept);
    EXPECT_EQ(log.Lines().CopyItem(0).Msg, QStringLiteral("present"));
    if (c.LinesKept > 0) {
      EXPECT_EQ(log.Lines().CopyItem(1).Msg, QStringLiteral("one"));
    }
    // A failed load notifies nobody, even when it added lines.
    EXPECT_EQ(observer.Size(), 0u);
  }

  // A missing file raises an open error that names it.
  TRamLog log(false, nullptr, false);
  EXPECT_TRUE(ErrorText<EFOpenError>([&] {
                (void)log.LoadFromFile(Folder + QStringLiteral("none"));
              }).contains(QStringLiteral("none")));
}

TEST_F(RamLogTest, AFailedSaveLeavesNoTemporaryFileAndNamesTheTarget) {
  TRamLog log(false, nullptr, false);
  log.AddInfo(QStringLiteral("x"));
  // The target is a folder: the rename is refused.
  const QString folderTarget = Folder + QStringLiteral("taken");
  // A folder with the target's name makes the final rename fail.
  ASSERT_TRUE(QDir().mkpath(folderTarget));
  EXPECT_TRUE(
      ErrorText<EFCreateError>([&] { log.SaveToFile(folderTarget); }).contains(folderTarget));
  // The folder is still there after the failure.
  EXPECT_TRUE(QFileInfo(folderTarget).isDir());
  // The folder does not exist: the file cannot be created.
  const QString missing = Folder + QStringLiteral("missing/log.bin");
  const QString message = ErrorText<EFCreateError>([&] { log.SaveToFile(missing); });
  EXPECT_TRUE(message.startsWith(QStringLiteral("Cannot create file \"") + missing + u'"'))
      << message.toStdString();
  // A file the user may not write stays as it is, with the system's reason.
  const QString readOnly = Folder + QStringLiteral("read-only.log");
  PutFile(readOnly, "kept");
  // Mode 0444 lets nobody write the file.
  ASSERT_EQ(chmod(QFile::encodeName(readOnly).constData(), 0444), 0);
  {
    TFileModesEnforced enforced;
    EXPECT_EQ(ErrorText<EFCreateError>([&] { log.SaveToFile(readOnly); }),
              QStringLiteral("Cannot create file \"%1\". Permission denied").arg(readOnly));
  }
  // The refused save leaves the old content.
  EXPECT_EQ(FileBytes(readOnly), "kept");
  EXPECT_TRUE(TemporaryFiles(Folder).isEmpty());
}

// A disk that fills up while the log is saved: the error says so.
TEST_F(RamLogTest, AFullDiskIsNamedInTheSavesError) {
  TRamLog log(false, nullptr, false);
  log.AddInfo(QStringLiteral("a line that the file has no room for"));
  // Every write to /dev/full fails with no space left.
  auto full = TVexaBuffStream2::CreateWrite(QStringLiteral("/dev/full"));
  log.SaveToStream(*full);
  // SaveToStream itself does not raise here; the error is raised only at Close.
  EXPECT_EQ(ErrorText<EWriteError>([&] { full->Close(); }),
            QStringLiteral("Stream write error (No space left on device) - /dev/full"));

  // The file may not grow past 50 bytes here.
  const QString path = Folder + QStringLiteral("limited.log");
  PutFile(path, "old");
  // Writing past the file size limit sends SIGXFSZ, which ends the process unless ignored;
  // ignored, the write fails with EFBIG instead.
  const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // 50 bytes is less than the 121 of even an empty log file.
  small.rlim_cur = 50;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal handler are put back right after this save, before any check, so
  // later tests write normally.
  const QString message = ErrorText<EWriteError>([&] { log.SaveToFile(path); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(message, QStringLiteral("Stream write error (File too large) - ") + path);
  // The old content stays, and no temporary file is left.
  EXPECT_EQ(FileBytes(path), "old");
  EXPECT_TRUE(TemporaryFiles(Folder).isEmpty());
}

TEST_F(RamLogTest, PeriodicSaveAfterAMinute) {
  TClockedRamLog log(false, nullptr, false);
  const TDateTime start = log.LastSaveTime();
  const QString periodic = DataFolder + QStringLiteral("PeriodicLogSave.txt");

  // At 59 s no save is due yet.
  log.Clock = start + 59 * Second;
  log.AddInfo(QStringLiteral("at 59 s"));
  EXPECT_FALSE(QFile::exists(periodic));
  EXPECT_EQ(log.LastSaveTime(), start);

  // At 61 s the save is due and writes the whole log, and LastSaveTime moves to that clock value.
  log.Clock = start + 61 * Second;
  log.AddInfo(QStringLiteral("at 61 s"));
  ASSERT_TRUE(QFile::exists(periodic));
  EXPECT_EQ(log.LastSaveTime(), start + 61 * Second);
  TRamLog copy(false, nullptr, false);
  ASSERT_TRUE(copy.LoadFromFile(periodic));
  EXPECT_EQ(copy.GetAsText(), QStringLiteral("at 59 s\r\nat 61 s"));

  // The next minute counts from the last save.
  log.Clock = start + 120 * Second;
  // Only 59 s have passed since the save at 61 s, so the file still holds two 7-byte lines.
  log.AddInfo(QStringLiteral("at 120 s"));
  EXPECT_EQ(FileBytes(periodic).size(), 121 + 2 * (34 + 7));
  // Exactly 60 s since the last save is due: four lines of 7, 7, 8 and 8 bytes.
  log.Clock = start + 121 * Second;
  log.AddInfo(QStringLiteral("at 121 s"));
  EXPECT_EQ(FileBytes(periodic).size(), 121 + 4 * 34 + 7 + 7 + 8 + 8);
  EXPECT_TRUE(TemporaryFiles(DataFolder).isEmpty());
}

TEST_F(RamLogTest, AutomaticSavesMakeTheDataFolderAgainAndRaiseOtherFailures) {
  TRecordingObserver observer;
  TClockedRamLog log(false, &observer, false);
  const TDateTime start = log.LastSaveTime();
  const QString periodic = DataFolder + QStringLiteral("PeriodicLogSave.txt");
  // The data folder deleted while the program runs: the next save makes it again.
  ASSERT_TRUE(QDir(DataFolder).removeRecursively());
  // 60 s after creation a save falls due, and it makes the removed folder anew.
  log.Clock = start + 60 * Second;
  log.AddInfo(QStringLiteral("first"));
  // One line, "first", of 5 bytes.
  EXPECT_EQ(FileBytes(periodic).size(), 121 + 34 + 5);
  EXPECT_EQ(observer.Take(), std::vector<std::string>{"Populate"});

  // Any other failure raises out of the add: the line stays, the observer is not told, and
  // the next line tries again.
  ASSERT_TRUE(QFile::remove(periodic));
  ASSERT_TRUE(QDir().mkpath(periodic)); // a folder in the file's place
  log.Clock = start + 120 * Second;
  // The periodic save fails, so the warning's add raises EFCreateError naming the file.
  const QString message = ErrorText<EFCreateError>([&] { log.AddWarn(QStringLiteral("w")); });
  EXPECT_TRUE(message.contains(periodic)) << message.toStdString();
  // The warning line is kept although the add raised.
  EXPECT_EQ(log.Count(false, lvDebug), 2);
  EXPECT_EQ(observer.Size(), 0u);
  // LastSaveTime stays, so the next add, with the clock unchanged, is still due and tries again.
  EXPECT_EQ(log.LastSaveTime(), start + 60 * Second);

  ASSERT_TRUE(QDir(periodic).removeRecursively());
  log.AddInfo(QStringLiteral("i"));
  EXPECT_EQ(log.LastSaveTime(), start + 120 * Second);
  // Three lines: "first", "w" and "i".
  EXPECT_EQ(FileBytes(periodic).size(), 121 + 3 * 34 + 5 + 1 + 1);
  // Only this successful add notified.
  EXPECT_EQ(observer.Take(), std::vector<std::string>{"Populate"});
}

TEST_F(RamLogTest, SavesGoThroughLinksKeepTheModeAndFitAnyName) {
  TRamLog log(false, nullptr, false);
  log.AddInfo(QStringLiteral("saved"));
  const auto loads = [](const QString& Path) {
    TRamLog copy(false, nullptr, false);
    return copy.LoadFromFile(Path) && copy.GetAsText() == QStringLiteral("saved");
  };
  // A link stays a link and its target gets the log; a private file stays private.
  const QString target = Folder + QStringLiteral("target.log");
  PutFile(target, "old");
  ASSERT_EQ(chmod(QFile::encodeName(target).constData(), 0600), 0);
  ASSERT_TRUE(QFile::link(target, Folder + QStringLiteral("link.log")));
  log.SaveToFile(Folder + QStringLiteral("link.log"));
  // The save wrote through the link rather than replacing it.
  EXPECT_TRUE(QFileInfo(Folder + QStringLiteral("link.log")).isSymLink());
  EXPECT_TRUE(loads(target));
  EXPECT_EQ(QFile::permissions(target),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
  // A name of 250 characters leaves no room for a longer temporary name beside it.
  const QString longName = Folder + QString(250, u'L');
  // A name of 250 characters still saves.
  log.SaveToFile(longName);
  EXPECT_TRUE(loads(longName));
  QStringList names =
      QDir(Folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  names.sort();
  // Exactly these three entries remain, so no temporary file was left.
  EXPECT_EQ(names, (QStringList{QString(250, u'L'), "link.log", "target.log"}));
}

TEST_F(RamLogTest, TheMillionAndFirstLineSavesTheLogAndEmptiesIt) {
  const QString large = DataFolder + QStringLiteral("LargeLogSave.txt");
  const QString periodic = DataFolder + QStringLiteral("PeriodicLogSave.txt");
  {
    TRecordingObserver observer;
    TClockedRamLog log(false, &observer, false);
    // Up to MaxLines lines, nothing is saved as a large log.
    for (int i = 0; i < TRamLog::MaxLines; ++i)
      log.AddDebug(QStringLiteral("x"));
    EXPECT_FALSE(QFile::exists(large));
    EXPECT_EQ(log.Count(false, lvDebug), 1000000);

    // The periodic save falls due in the same call: it writes the emptied log.
    log.Clock = log.LastSaveTime() + 61 * Second;
    // Clears earlier notifications, so only the next add's are seen.
    observer.Take();
    log.AddDebug(QStringLiteral("y"));
    EXPECT_EQ(log.Count(false, lvDebug), 0);
    // The whole add notifies once.
    EXPECT_EQ(observer.Take(), std::vector<std::string>{"Populate"});
    // Each of the 1000001 lines takes 34 fixed bytes plus a 1-byte message.
    EXPECT_EQ(QFileInfo(large).size(), 121 + 1000001LL * 35);
    EXPECT_EQ(FileBytes(periodic).size(), 121);
  }

  // A large-log save that fails keeps every line.
  TRecordingObserver observer;
  TRamLog log(false, &observer, false);
  ASSERT_TRUE(log.LoadFromFile(large));
  ASSERT_EQ(log.Count(false, lvDebug), 1000001);
  EXPECT_EQ(log.Lines().CopyItem(1000000).Msg, QStringLiteral("y"));
  ASSERT_TRUE(QFile::remove(large));
  ASSERT_TRUE(QDir().mkpath(large)); // a folder in the file's place
  observer.Take();
  // The large save fails on the folder in its place and raises; every line stays, the new one
  // included, and the observer is not told.
  EXPECT_THROW(log.AddInfo(QStringLiteral("z")), EFCreateError);
  EXPECT_EQ(log.Count(false, lvDebug), 1000002);
  EXPECT_EQ(log.Lines().CopyItem(0).Msg, QStringLiteral("x"));
  EXPECT_EQ(log.Lines().CopyItem(1000001).Msg, QStringLiteral("z"));
  EXPECT_EQ(observer.Size(), 0u);
}

TEST_F(RamLogTest, ThreadsAddingWithSavesDueLoseNoLine) {
  // Every added line moves the clock on by a second, so a periodic save falls due about every
  // sixtieth line while four threads add.
  class TTickingLog : public TRamLog {
  public:
    using TRamLog::TRamLog;
    mutable std::atomic<long> Ticks{0};

  protected:
    // Each call adds one second, so the clock moves on with every add and periodic saves fall due
    // while the four threads add.
    TDateTime CurrentTime() const override { return Now() + (++Ticks) * Second; }
  };
  std::atomic<int> populated{0};
  class TCounter : public ILogObserver {
  public:
    explicit TCounter(std::atomic<int>& Count) : FCount(Count) {}
    void Populate() override { ++FCount; }
    void PopUpWindow() override {}

  private:
    std::atomic<int>& FCount;
  } counter(populated);

  TTickingLog log(true, &counter, true);
  constexpr int Threads = 4;
  constexpr int PerThread = 3000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        try {
          log.AddInfo(QStringLiteral("%1 %2").arg(t).arg(i));
        } catch (...) {
          ++failures;
        }
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(log.Count(false, lvDebug), Threads * PerThread);
  // Each add notified exactly once, saves included.
  EXPECT_EQ(populated.load(), Threads * PerThread);
  EXPECT_GT(log.LastSaveTime(), 0.0);

  TRamLog copy(false, nullptr, false);
  ASSERT_TRUE(copy.LoadFromFile(DataFolder + QStringLiteral("PeriodicLogSave.txt")));
  EXPECT_GT(copy.Count(false, lvDebug), 0);
  // No temporary file is left after saves made from several threads.
  EXPECT_TRUE(TemporaryFiles(DataFolder).isEmpty());
}
