#pragma once
// Helpers that tests of every layer share: byte strings written as hex, whole-file reads and
// writes, and the message of the error an action raises.

#include "Errors.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <ostream>
#include <type_traits>
#include <utility>

namespace tarn::test {

// "02 00 41" -> the three bytes.
inline QByteArray Hex(const char* Text) {
  return QByteArray::fromHex(QByteArray(Text).replace(' ', ""));
}

inline QByteArray FileBytes(const QString& Path) {
  QFile file(Path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << Path.toStdString();
  return file.readAll();
}

// Writes Bytes as the whole file and hands back Path, so that a test can pass the file on.
inline QString PutFile(const QString& Path, const QByteArray& Bytes) {
  QFile file(Path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    ADD_FAILURE() << "cannot write " << Path.toStdString();
    return Path;
  }
  EXPECT_EQ(file.write(Bytes), Bytes.size()) << Path.toStdString();
  return Path;
}

// Runs Action, which must raise an error of class E (or one derived from it), and hands that
// error to Check; a test failure when Action raises nothing or another error. For tests that
// look at more of the error than its message.
template <class E, class F, class C> void ExpectError(F&& Action, C&& Check) {
  static_assert(std::is_base_of_v<Exception, E>);
  try {
    std::forward<F>(Action)();
  } catch (const Exception& e) {
    if constexpr (std::is_same_v<E, Exception>) {
      std::forward<C>(Check)(e);
      return;
    } else if (const E* expected = dynamic_cast<const E*>(&e)) {
      std::forward<C>(Check)(*expected);
      return;
    }
    ADD_FAILURE() << "other error: " << e.Describe().toStdString();
    return;
  }
  ADD_FAILURE() << "no error raised";
}

// Runs Action, which must raise an error of class E; returns its message ("" and a test
// failure otherwise).
template <class E, class F> QString ErrorText(F&& Action) {
  QString message;
  ExpectError<E>(std::forward<F>(Action), [&message](const E& e) { message = e.Message(); });
  return message;
}

// The text of the assertion failure that Action raises (without the source file and line).
template <class F> QString AssertionText(F&& Action) {
  QString text;
  ExpectError<EAssertionFailed>(std::forward<F>(Action),
                                [&text](const EAssertionFailed& e) { text = e.Text(); });
  return text;
}

} // namespace tarn::test

// Readable failure output for Qt strings and bytes.
inline void PrintTo(const QString& Value, std::ostream* Out) {
  *Out << '"' << Value.toStdString() << '"';
}
inline void PrintTo(const QByteArray& Value, std::ostream* Out) {
  *Out << Value.toHex(' ').toStdString();
}
