#pragma once
// Helpers of the logging tests: hex byte strings, whole-file reads and writes, and the message
// of the error an action raises.

#include "Errors.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace logtest {

// "02 00 41" -> the three bytes.
inline QByteArray Hex(const char* Text) {
  return QByteArray::fromHex(QByteArray(Text).replace(' ', ""));
}

inline QByteArray FileBytes(const QString& Path) {
  QFile file(Path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << Path.toStdString();
  return file.readAll();
}

inline void PutFile(const QString& Path, const QByteArray& Bytes) {
  QFile file(Path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << Path.toStdString();
  ASSERT_EQ(file.write(Bytes), Bytes.size());
}

// Runs Action, which must raise an error of class E; returns its message ("" and a test
// failure otherwise).
template <class E, class F> QString ErrorText(F&& Action) {
  try {
    std::forward<F>(Action)();
  } catch (const E& e) {
    return e.Message();
  } catch (const Exception& e) {
    ADD_FAILURE() << "other error: " << e.Describe().toStdString();
    return QString();
  }
  ADD_FAILURE() << "no error raised";
  return QString();
}

} // namespace logtest
